// The tunnels screen: keys, the add form and its validation, and drawing.
#include "tui/tunnels.h"

#include <algorithm>
#include <charconv>

#include "store/store.h"
#include "tui/model.h"
#include "tui/style.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace cv::tui {
namespace {

constexpr auto kTick = std::chrono::seconds(1);

std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// A decimal integer filling the whole text (an optional sign, as a Go Atoi accepts).
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow shows up in ec and trailing text in p: for "80x" p stops at the x, so there is no
  // value.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// False for a missing value too, so callers may dereference the port once this has passed.
bool validPort(std::optional<int64_t> p) { return p && *p >= 1 && *p <= 65535; }

// Fires once, so Update asks for another on each tick. The tick changes no field; the live figures
// come from the manager when View runs.
kit::Cmd nextTick() {
  return kit::Cmd::Tick(kTick, [] { return kit::Msg(tickMsg{std::chrono::system_clock::now()}); });
}

}  // namespace

tunnel::Spec tunnelSpec(const model::Tunnel& t) {
  return tunnel::Spec{.Kind = t.Kind,
                      .LocalPort = static_cast<int>(t.LocalPort),
                      .RemoteHost = t.RemoteHost,
                      .RemotePort = static_cast<int>(t.RemotePort)};
}

// The positions are fixed: 0 name, 1 host, 2 kind, 3 local port, 4 remote. reset, build and the
// labels in viewForm rely on the same order.
tunnelForm::tunnelForm() {
  static constexpr const char* kPlaceholders[] = {"e.g. postgres", "host id or label",
                                                  "local / remote / dynamic", "5433",
                                                  "host:port on the far side"};
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].placeholder = kPlaceholders[i];
    inputs[i].char_limit = 128;
  }
  reset();
}

void tunnelForm::reset() {
  for (auto& in : inputs) {
    in.Reset();
    in.Blur();
  }
  inputs[2].SetValue("local");
  err.clear();
  focus = 0;
  inputs[0].Focus();
}

void tunnelForm::moveFocus(int step) {
  inputs[static_cast<size_t>(focus)].Blur();
  // Adding 5 keeps the dividend from going negative, as % in C++ keeps the sign. From field 0 a
  // step of −1 gives 4 % 5 = 4, and from field 4 a step of 1 gives 10 % 5 = 0.
  focus = (focus + step + 5) % 5;
  inputs[static_cast<size_t>(focus)].Focus();
}

// Checks host, local port, then kind together with remote, and stops at the first problem. The
// store is only read; save adds the result to the vault.
base::Result<model::Tunnel> build(const tunnelForm& form, const store::Store& store) {
  auto field = [&](int i) { return trimSpace(form.inputs[static_cast<size_t>(i)].Value()); };
  const std::string host_ref = field(1);
  if (host_ref.empty()) return base::Errorf("host is required");
  model::Host host = CV_TRY(store.Host(host_ref));
  auto local = parseInt(field(3));
  if (!validPort(local)) return base::Errorf("local port must be 1–65535");
  model::Tunnel t{
      .Name = field(0), .Host = host.ID, .Kind = lowerText(field(2)), .LocalPort = *local};
  if (t.Kind == "local" || t.Kind == "remote") {
    const std::string remote = field(4);
    // The last colon splits host from port, so the host part may contain colons itself: "::1:5432"
    // gives "::1" and 5432. A colon at either end would leave one part empty and is refused.
    size_t colon = remote.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == remote.size()) {
      return base::Errorf("remote must be host:port");
    }
    auto port = parseInt(std::string_view(remote).substr(colon + 1));
    if (!validPort(port)) return base::Errorf("remote port must be 1–65535");
    t.RemoteHost = remote.substr(0, colon);
    t.RemotePort = *port;
  } else if (t.Kind != "dynamic") {
    return base::Errorf("kind must be local, remote or dynamic");
  }
  // The id comes from the name, "My DB" becoming "my-db", or from host and port when there is no
  // name, such as "web-5433".
  std::string base = t.Name.empty() ? fmt::format("{}-{}", host.ID, t.LocalPort) : t.Name;
  std::replace(base.begin(), base.end(), ' ', '-');
  base = lowerText(base);
  const auto& existing = store.Vault().Tunnels;
  auto taken = [&](const std::string& id) {
    return std::any_of(existing.begin(), existing.end(),
                       [&](const model::Tunnel& x) { return x.ID == id; });
  };
  t.ID = base;
  // Numbering starts at 2: if "my-db" is taken, "my-db-2" is tried, then "my-db-3", until one is
  // free.
  for (int n = 2; taken(t.ID); ++n) t.ID = fmt::format("{}-{}", base, n);
  return t;
}

// The screen keeps plain pointers to store and mgr, so both must outlive it. An empty dial is
// accepted; a start then reports an error instead of connecting.
Tunnels NewTunnels(store::Store& store, tunnel::Manager& mgr, DialFunc dial) {
  Tunnels t;
  t.store = &store;
  t.mgr = &mgr;
  t.dial = std::move(dial);
  t.inflight = std::make_shared<startsInFlight>();
  t.reload();
  return t;
}

void Tunnels::reload() {
  // A copy, so later changes to the vault show up only after another reload.
  rows = store->Vault().Tunnels;
  // An empty list gives −1 here, which the next line lifts to 0. The cursor can therefore equal
  // rows.size(), and code that indexes rows has to check for that first.
  if (cursor >= static_cast<int>(rows.size())) cursor = static_cast<int>(rows.size()) - 1;
  if (cursor < 0) cursor = 0;
}

kit::Cmd Tunnels::Init() { return nextTick(); }

// Size, tick and start results are handled before the mode is looked at, so a start that finishes
// while the form or the question is open is still recorded. Only keys depend on the mode.
kit::Cmd Tunnels::Update(const kit::Msg& msg) {
  if (const auto* ws = std::any_cast<kit::WindowSizeMsg>(&msg)) {
    width = ws->width;
    height = ws->height;
    return {};
  }
  if (std::any_cast<tickMsg>(&msg) != nullptr) return nextTick();
  if (const auto* started = std::any_cast<tunnelStarted>(&msg)) {
    // Another start may have been requested meanwhile and taken over pending; its mark has to stay
    // until its own result arrives.
    if (pending == started->id) pending.clear();
    if (started->err) {
      status = fmt::format("{}: {}", started->id, started->err->message());
      statusErr = true;
    } else {
      status = "Started " + started->id;
      statusErr = false;
    }
    return {};
  }
  const auto* key = std::any_cast<kit::KeyMsg>(&msg);
  if (key == nullptr) return {};
  switch (mode) {
    case tunnelMode::list:
      return updateList(*key);
    case tunnelMode::confirm:
      updateConfirm(*key);
      return {};
    case tunnelMode::form:
      return updateForm(msg, *key);
  }
  return {};
}

kit::Cmd Tunnels::requestStart(const model::Tunnel& t) {
  pending = t.ID;
  status.clear();
  statusErr = false;
  tunnel::Dialer dialer = dial ? dial(t.Host) : tunnel::Dialer{};
  {
    // Counted here rather than in the worker, so waitStarts also sees a start whose worker has not
    // begun. Only the command below lowers n again, so the returned command has to be run.
    std::lock_guard lock(inflight->mu);
    ++inflight->n;
  }
  // Captures copies and not this. The shared pointer keeps the counter alive for the worker, but
  // the manager is held by plain pointer and must exist until Start has returned.
  return kit::Cmd::Async(
      [mgr = mgr, id = t.ID, dialer, spec = tunnelSpec(t), inflight = inflight]() -> kit::Msg {
        base::Status st = dialer ? mgr->Start(id, dialer, spec)
                                 : base::Status(base::Errorf("no way to reach the host"));
        {
          // Lowered only after Start has returned, so once waitStarts sees zero no worker is still
          // inside the manager.
          std::lock_guard lock(inflight->mu);
          --inflight->n;
        }
        inflight->cv.notify_all();
        tunnelStarted done{.id = id};
        if (!st.ok()) done.err = st.error();
        return done;
      });
}

kit::Cmd Tunnels::updateList(const kit::KeyMsg& key) {
  const std::string& k = key.name;
  // False for an empty list, where cursor is 0 and there is no row to index.
  const bool has = cursor < static_cast<int>(rows.size());
  if (k == "enter" || k == "space" || k == " ") {
    if (!has) return {};
    const model::Tunnel t = rows[static_cast<size_t>(cursor)];
    // The manager decides whether enter starts or stops, since the rows hold only the saved
    // records. A start runs asynchronously, while Stop is called right here.
    if (!mgr->Status(t.ID).running) return requestStart(t);
    if (auto st = mgr->Stop(t.ID); !st.ok()) {
      status = st.error().message();
      statusErr = true;
    } else {
      status = "Stopped " + t.ID;
      statusErr = false;
    }
  } else if (k == "a" || k == "n") {
    // Clears whatever was left in the fields when the form was last cancelled with esc.
    form.reset();
    mode = tunnelMode::form;
  } else if (k == "d" || k == "delete") {
    if (has) mode = tunnelMode::confirm;
  } else if (k == "j" || k == "down") {
    if (cursor < static_cast<int>(rows.size()) - 1) ++cursor;
  } else if (k == "k" || k == "up") {
    if (cursor > 0) --cursor;
  } else if (k == "r") {
    reload();
  } else if (k == "q" || k == "esc" || k == "ctrl+c") {
    return kit::Quit();
  }
  return {};
}

void Tunnels::updateConfirm(const kit::KeyMsg& key) {
  // Set before the key is examined, so any key other than y or Y simply cancels the deletion.
  mode = tunnelMode::list;
  if ((key.name != "y" && key.name != "Y") || cursor >= static_cast<int>(rows.size())) return;
  // Copied because reload replaces rows, while the id is still needed for the lookup and the
  // message. The vault's list is searched by id since rows is a separate copy.
  const std::string id = rows[static_cast<size_t>(cursor)].ID;
  // Stopped before the record goes, as afterwards no row would be left to stop it from. The result
  // of Stop is ignored, so the removal goes ahead either way.
  if (mgr->Status(id).running) (void)mgr->Stop(id);
  auto& list = store->Vault().Tunnels;
  auto it =
      std::find_if(list.begin(), list.end(), [&](const model::Tunnel& t) { return t.ID == id; });
  if (it != list.end()) list.erase(it);
  if (auto st = store->Save(); !st.ok()) {
    status = "save: " + st.error().message();
    statusErr = true;
  } else {
    status = "Removed " + id;
    statusErr = false;
  }
  // Also brings the cursor back into range: removing the last of three rows moves it from 2 to 1.
  reload();
}

void Tunnels::save() {
  auto t = build(form, *store);
  if (!t.ok()) {
    form.err = t.error().message();
    return;
  }
  // Taken before the record is moved into the vault, because the status message needs it
  // afterwards.
  const std::string id = t->ID;
  store->Vault().Tunnels.push_back(std::move(*t));
  if (auto st = store->Save(); !st.ok()) {
    form.err = st.error().message();
    return;
  }
  reload();
  // The new record was appended, so selecting the last row makes enter start the tunnel just
  // added.
  cursor = std::max(static_cast<int>(rows.size()) - 1, 0);
  mode = tunnelMode::list;
  status = "Added " + id + " — press enter to start it";
  statusErr = false;
}

// Letters such as q, j and k are ordinary text here and go to the focused input, unlike in the
// list. The full message is passed along because the input's Update takes that rather than the
// key.
kit::Cmd Tunnels::updateForm(const kit::Msg& msg, const kit::KeyMsg& key) {
  const std::string& k = key.name;
  if (k == "tab" || k == "down") {
    form.moveFocus(1);
  } else if (k == "shift+tab" || k == "up") {
    form.moveFocus(-1);
  } else if (k == "enter") {
    // Enter walks through fields 0 to 3 and saves only from field 4.
    if (form.focus < 4) {
      form.moveFocus(1);
    } else {
      save();
    }
  } else if (k == "esc") {
    mode = tunnelMode::list;
  } else if (k == "ctrl+c") {
    return kit::Quit();
  } else {
    return form.inputs[static_cast<size_t>(form.focus)].Update(msg);
  }
  return {};
}

std::string Tunnels::View() const { return mode == tunnelMode::form ? viewForm() : viewList(); }

std::string Tunnels::viewList() const {
  // One copy serves the whole frame, so a theme change cannot mix two sets of colours in it.
  const Styles st = CurrentStyles();
  std::string out = st.title.Render("Port forwarding") + "  " +
                    st.muted.Render(fmt::format("{} running", mgr->Running().size())) + "\n\n";
  if (rows.empty()) {
    out += st.muted.Render("  No tunnels yet. Press a to add one.") + "\n";
  } else {
    // The widths must match those of the rows. Two spaces, a 3-wide column and a space make 6
    // characters before NAME; a row has its 2-character marker, the icon and three spaces, also 6.
    out += st.header.Render(fmt::format("  {:<3} {:<14} {:<40} {:<12} {}", "", "NAME", "FORWARD",
                                        "VIA", "CONNECTIONS")) +
           "\n";
    for (size_t i = 0; i < rows.size(); ++i) {
      const model::Tunnel& t = rows[i];
      const tunnel::TunnelStatus s = mgr->Status(t.ID);
      std::string icon, last;
      // Tested first, so the row shows the start in progress whatever the manager reports
      // meanwhile, such as an error from an earlier attempt.
      if (t.ID == pending) {
        // warn, ok and err carry a space on each side, which would push the columns out of line;
        // muted has no padding to remove.
        icon = st.warn.UnsetPadding().Render("◌");
        last = "starting…";
      } else if (s.running) {
        icon = st.ok.UnsetPadding().Render("●");
        last = fmt::format("{} active · {} total · {}↓ {}↑", s.active, s.total, human(s.in),
                           human(s.out));
      } else if (s.err) {
        icon = st.err.UnsetPadding().Render("✗");
        last = truncate(s.err->message(), 30);
      } else {
        icon = st.muted.Render("○");
      }
      // Padding counts characters, and the icon is one character whatever its colour codes.
      std::string line = icon + "   " + padRight(truncate(t.Name.empty() ? t.ID : t.Name, 14), 14) +
                         " " + padRight(truncate(tunnelSpec(t).Describe(), 40), 40) + " " +
                         padRight(truncate(t.Host, 12), 12) + " " + last;
      // Both prefixes are two characters long, so a row does not shift when the cursor reaches it.
      out += static_cast<int>(i) == cursor ? st.selected.Render("▸ " + line)
                                           : st.row.Render("  " + line);
      out += "\n";
    }
  }
  out += "\n";
  // The question takes the place of any status text, and the cursor is checked again before the
  // row is indexed.
  if (mode == tunnelMode::confirm && cursor < static_cast<int>(rows.size())) {
    out += st.warn.Render(
        fmt::format("Delete tunnel {}? y / n", rows[static_cast<size_t>(cursor)].ID));
  } else if (!status.empty()) {
    out += statusErr ? st.err.Render(status) : st.ok.Render(status);
  } else {
    out += " ";
  }
  return out + "\n" +
         st.help.Render(
             "enter start/stop · a add · d delete · q back  —  tunnels keep running until cv "
             "exits");
}

std::string Tunnels::viewForm() const {
  static constexpr const char* kLabels[] = {"Name", "Host", "Kind", "Local port", "Remote"};
  const Styles st = CurrentStyles();
  std::string out = st.title.Render("Add tunnel") + "\n\n";
  for (int i = 0; i < 5; ++i) {
    const bool focused = i == form.focus;
    std::string label = " " + std::string(focused ? "▸ " : "  ") + padRight(kLabels[i], 11) + " ";
    // selected has padding and label has none; without UnsetPadding the input would move sideways
    // when its field gains focus.
    out += (focused ? st.selected.UnsetPadding().Render(label) : st.label.Render(label)) +
           form.inputs[static_cast<size_t>(i)].View() + "\n";
  }
  out += "\n";
  out += form.err.empty() ? st.muted.Render(
                                "  local: 127.0.0.1:<local> → <remote> via host   remote: host's "
                                ":<local> → <remote> here   dynamic: SOCKS5 on <local>")
                          : st.err.Render(form.err);
  return out + "\n" + st.help.Render("tab next · enter next, save on the last field · esc cancel");
}

void Tunnels::waitStarts() const {
  std::unique_lock lock(inflight->mu);
  // The condition is tested under the mutex before sleeping, so a start that has already finished
  // is not missed and a count of zero returns at once.
  inflight->cv.wait(lock, [&] { return inflight->n == 0; });
}

base::Status RunTunnels(store::Store& store, tunnel::Manager& mgr, DialFunc dial) {
  // Done before the program runs, because the views copy the shared styles on each draw.
  ApplyVaultTheme(store);
  Tunnels t = NewTunnels(store, mgr, std::move(dial));
  // The status is held rather than returned at once, so the wait below also happens when the
  // program ends with an error.
  base::Status st = kit::RunProgram(t);
  // A start still dialing when the screen is left goes on in the background and lands in the
  // manager; the caller may end (and destroy the manager) right after this returns.
  t.waitStarts();
  return st;
}

}  // namespace cv::tui
