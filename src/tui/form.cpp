/*
 * Runs the form that adds or edits a host. Keys enter through updateForm, which moves the focus,
 * types into the focused input or, on the last field, calls submitForm. That has build turn the
 * texts into a host, puts it into the store, saves, and then reloads the list and leaves form
 * mode. The id in `editing` separates the two paths: empty means add, otherwise the stored host
 * supplies what the form does not show. A failed step leaves its message in `err` and the form
 * open with its text.
 */
#include "tui/form.h"

#include <charconv>

#include "base/strings.h"
#include "store/store.h"
#include "tui/model.h"
#include "tui/style.h"
#include "tui/text.h"

namespace cv::tui {

// Indexed by Form::Field, so the order must follow that enum. The longest label has 9 cells and
// fits the 11 that viewForm pads to.
const std::array<const char*, Form::kFields> kFormLabels = {
    "Address", "Label", "User", "Port", "Group", "Tags", "Jump host", "Startup"};

namespace {

// Also in enum order. The "22" for the port is the value build uses when the field is left empty.
constexpr std::array<const char*, Form::kFields> kPlaceholders = {"hostname or IP",
                                                                  "display name",
                                                                  "ssh user",
                                                                  "22",
                                                                  "group id",
                                                                  "comma separated",
                                                                  "host id of a bastion",
                                                                  "snippet to run on connect"};

std::string ownIdentity(std::string_view host_id) { return "id_" + std::string(host_id); }

// Returns the first match, or null. The pointer leads into the vault's vector, so adding or
// removing an identity may invalidate it.
model::Identity* findIdentity(store::Store& store, std::string_view id) {
  for (auto& ident : store.Vault().Identities) {
    if (ident.ID == id) return &ident;
  }
  return nullptr;
}

// Puts `ident` in place of the identity with its id, or appends it.
void putIdentity(store::Store& store, model::Identity ident) {
  if (model::Identity* existing = findIdentity(store, ident.ID)) {
    *existing = std::move(ident);
  } else {
    store.Vault().Identities.push_back(std::move(ident));
  }
}

}  // namespace

Form::Form() {
  for (int i = 0; i < kFields; ++i) {
    inputs[static_cast<size_t>(i)].placeholder = kPlaceholders[static_cast<size_t>(i)];
    inputs[static_cast<size_t>(i)].char_limit = 128;
  }
}

void Form::reset() {
  for (auto& in : inputs) {
    in.Reset();
    in.Blur();
  }
  err.clear();
  editing.clear();
  focus = 0;
  inputs[0].Focus();
}

void Form::load(const model::Host& host, std::string_view user) {
  // Has to come first, because it also clears `editing`.
  reset();
  editing = host.ID;
  inputs[kAddress].SetValue(host.Address);
  inputs[kLabel].SetValue(host.Label);
  inputs[kUser].SetValue(user);
  int64_t port = store::endpointPort(host);
  // The default port leaves the field empty, so its placeholder shows, and build turns the empty
  // field back into 22.
  if (port != 0 && port != 22) inputs[kPort].SetValue(std::to_string(port));
  inputs[kGroup].SetValue(host.Group);
  std::string tags;
  for (size_t i = 0; i < host.Tags.size(); ++i) tags += (i > 0 ? ", " : "") + host.Tags[i];
  inputs[kTags].SetValue(tags);
  inputs[kJump].SetValue(host.Jump);
  inputs[kStartup].SetValue(host.StartupSnippet);
}

void Form::moveFocus(int step) {
  inputs[static_cast<size_t>(focus)].Blur();
  // In C++ the remainder keeps the sign of the left side: from field 0 a step of -1 gives -1, plus
  // 8 is 7, and the second remainder brings values of 8 or more back into range.
  focus = ((focus + step) % kFields + kFields) % kFields;
  inputs[static_cast<size_t>(focus)].Focus();
}

std::string Form::value(int i) const {
  return std::string(base::TrimSpace(inputs[static_cast<size_t>(i)].Value()));
}

base::Result<Built> Form::build(const std::vector<model::Host>& hosts) const {
  std::string address = value(kAddress);
  if (address.empty()) return base::Errorf("address is required");
  int port = 22;
  if (std::string p = value(kPort); !p.empty()) {
    if (p.size() > 1 && p[0] == '+') p.erase(0, 1);  // a sign is allowed, as Atoi allows it
    // from_chars stops at the first character it cannot use, so "22x" parses as 22 without an
    // error; comparing `end` with the end of the text is what rejects it. A number too large for
    // int is reported through `ec`.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535) {
      return base::Errorf("port must be a number between 1 and 65535");
    }
  }
  Built b;
  model::Host& h = b.host;
  h.ID = editing.empty() ? uniqueID(address, hosts) : editing;
  h.Address = address;
  h.Label = value(kLabel);
  h.Group = value(kGroup);
  h.Jump = value(kJump);
  h.StartupSnippet = value(kStartup);
  // The form knows one SSH endpoint; when editing, submitForm appends the stored endpoints of
  // other types behind it.
  h.Endpoint = {model::Endpoint{.Type = std::string(model::kProtocolSSH), .Port = port}};
  std::string_view tags = inputs[kTags].Value();
  // Splits at commas and drops empty pieces: "a, ,b ,," gives a and b. Without a further comma,
  // substr takes the whole rest and the loop ends after that piece.
  while (true) {
    size_t comma = tags.find(',');
    std::string_view piece = base::TrimSpace(tags.substr(0, comma));
    if (!piece.empty()) h.Tags.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    tags.remove_prefix(comma + 1);
  }
  if (std::string user = value(kUser); !user.empty()) {
    b.identity = model::Identity{.ID = ownIdentity(h.ID), .Username = user};
    h.Identity = b.identity->ID;
  }
  return b;
}

void updateIdentity(store::Store& store, model::Host& host, std::string_view user) {
  if (user.empty()) return;
  std::string own = ownIdentity(host.ID);
  // A host that already has its own identity gets just the user name changed there. In the other
  // cases a new one is built below, so a shared identity, and the hosts that use it, keep the old
  // user name.
  if (host.Identity == own) {
    if (model::Identity* existing = findIdentity(store, own)) {
      existing->Username = std::string(user);
      return;
    }
  }
  model::Identity next{.ID = own, .Username = std::string(user)};
  if (!host.Identity.empty()) {
    if (auto before = store.Identity(host.Identity); before.ok()) {
      next.KeyPath = before->KeyPath;
      next.PasswordRef = before->PasswordRef;
    }
  }
  putIdentity(store, std::move(next));
  host.Identity = own;
}

void submitForm(Model& m) {
  Form& f = m.form;
  store::Store& store = *m.store;
  auto built = f.build(store.Hosts());
  if (!built.ok()) {
    f.err = built.error().message();
    return;
  }
  model::Host host = std::move(built->host);
  const char* word = "Added";
  if (f.editing.empty()) {
    if (auto st = store.AddHost(host); !st.ok()) {
      f.err = st.error().message();
      return;
    }
    // An identity left behind under the same id (by a removed host) is replaced, so the new
    // host never refers to a stale user name through a duplicate id.
    if (built->identity) putIdentity(store, *built->identity);
  } else {
    word = "Updated";
    // If the host has vanished meanwhile, this block is skipped and UpdateHost below reports the
    // error.
    if (auto stored = store.Host(f.editing); stored.ok()) {
      host.AgentForwarding = stored->AgentForwarding;
      host.Env = stored->Env;
      host.Identity = stored->Identity;
      for (const auto& ep : stored->Endpoint) {
        if (ep.Type != model::kProtocolSSH) host.Endpoint.push_back(ep);
      }
    }
    // Runs after the stored identity has been put back, since it copies key path and password
    // reference from there. The identity made by build has neither and is not used for an edit.
    updateIdentity(store, host, f.value(Form::kUser));
    if (auto st = store.UpdateHost(host); !st.ok()) {
      f.err = st.error().message();
      return;
    }
  }
  if (auto st = store.Save(); !st.ok()) {
    f.err = st.error().message();
    return;
  }
  // The rows must be rebuilt before selectHost can find the new host among them.
  m.reload();
  m.selectHost(host.ID);
  m.mode = Mode::list;
  m.setStatus("{} {}", word, host.Title());
}

kit::Cmd updateForm(Model& m, const kit::KeyMsg& key) {
  Form& f = m.form;
  const std::string& k = key.name;
  if (k == "tab" || k == "down") {
    f.moveFocus(1);
  } else if (k == "shift+tab" || k == "up") {
    f.moveFocus(-1);
  } else if (k == "enter") {
    if (f.focus < Form::kStartup) {
      f.moveFocus(1);
    } else {
      submitForm(m);
    }
  } else if (k == "esc") {
    m.mode = Mode::list;
  } else if (k == "ctrl+c") {
    return kit::Quit();
  } else {
    return f.inputs[static_cast<size_t>(f.focus)].Update(kit::Msg(key));
  }
  return {};
}

std::string viewForm(const Model& m) {
  const Styles st = CurrentStyles();
  const Form& f = m.form;
  std::string out =
      st.title.Render(f.editing.empty() ? std::string("Add host") : "Edit " + f.editing) + "\n\n";
  for (int i = 0; i < Form::kFields; ++i) {
    bool focused = i == f.focus;
    std::string label = padRight(kFormLabels[static_cast<size_t>(i)], 11);
    out += " ";
    out += focused ? "▸ " : "  ";
    // The padding is removed so that the focused label stays in line with the others.
    out += focused ? st.selected.UnsetPadding().Render(label) : st.label.Render(label);
    out += " " + f.inputs[static_cast<size_t>(i)].View() + "\n";
  }
  out += "\n";
  out += f.err.empty()
             ? st.muted.Render("  Only the address is required. An id is derived from it.")
             : st.err.Render(f.err);
  out += "\n";
  out += st.help.Render("tab next · enter next, save on the last field · esc cancel");
  return out;
}

}  // namespace cv::tui
