// Key handling of the browser's list, search and confirm modes.
#include <algorithm>

#include "store/store.h"
#include "tui/model.h"
#include "tui/theme.h"

namespace cv::tui {

// The model keeps a pointer to the store, so the store must outlive it. The pointer is set before
// reload() is called.
Model New(store::Store& store) {
  Model m;
  m.search.prompt = "/";
  m.search.placeholder = "filter hosts";
  m.search.char_limit = 64;
  m.form = Form();
  m.store = &store;
  m.reload();
  return m;
}

// Window sizes and run results are taken in every mode, while a key goes only to the handler of
// the current mode. Other messages are ignored. Search and palette also get the raw message.
kit::Cmd Model::Update(const kit::Msg& msg) {
  if (const auto* ws = std::any_cast<kit::WindowSizeMsg>(&msg)) {
    width = ws->width;
    height = ws->height;
    return {};
  }
  if (const auto* r = std::any_cast<runResult>(&msg)) return onResult(*r);
  const auto* key = std::any_cast<kit::KeyMsg>(&msg);
  if (key == nullptr) return {};
  switch (mode) {
    case Mode::list:
      return updateList(*key);
    case Mode::search:
      return updateSearch(msg, *key);
    case Mode::confirm:
      return updateConfirm(*key);
    case Mode::form:
      return updateForm(*this, *key);
    case Mode::palette:
      return updatePalette(msg, *key);
    case Mode::results:
      return updateResults(*key);
  }
  return {};
}

void Model::moveCursor(int delta) {
  // The upper bound is held at 0 for an empty list, because std::clamp needs its low bound not to
  // exceed its high one. With 3 hosts shown, cursor 1 and delta 5 give 6, clamped to 2.
  int last = std::max(static_cast<int>(shown.size()) - 1, 0);
  cursor = std::clamp(cursor + delta, 0, last);
}

kit::Cmd Model::updateList(const kit::KeyMsg& key) {
  const std::string& k = key.name;
  const row* sel = current();
  int half = visibleRows(height) / 2;
  if (k == "enter" || k == "f") {
    if (sel == nullptr) return {};
    if (!sel->resolved) {
      if (k == "enter") {
        setError("cannot connect: {}", sel->problem);
      } else {
        setError("cannot open sftp: {}", sel->problem);
      }
      return {};
    }
    // Starts from an empty action so that only one request is set. The model does not connect
    // itself: it quits, and Run hands the action to its caller.
    action = Action{};
    (k == "enter" ? action.Connect : action.SFTP) = sel->host.ID;
    return kit::Quit();
  }
  if (k == "t") {
    action = Action{.Tunnels = true};
    return kit::Quit();
  }
  if (k == "s" || k == ":") {
    if (shown.empty()) {
      setError("no host selected");
      return {};
    }
    palette.open(store->Vault().Snippets);
    mode = Mode::palette;
    status.clear();
    return {};
  }
  if (k == "/") {
    mode = Mode::search;
    search.Focus();
    status.clear();
  } else if (k == "a" || k == "n") {
    form.reset();
    mode = Mode::form;
    status.clear();
  } else if (k == "e") {
    if (sel == nullptr) return {};
    form.load(sel->host, sel->user);
    mode = Mode::form;
    status.clear();
  } else if (k == "d" || k == "delete") {
    // Only asks; the host is removed in updateConfirm once y is pressed.
    if (sel != nullptr) mode = Mode::confirm;
  } else if (k == "r") {
    reload();
    setStatus("Reloaded from {}", store->Path());
  } else if (k == "j" || k == "down") {
    moveCursor(1);
  } else if (k == "k" || k == "up") {
    moveCursor(-1);
  } else if (k == "g" || k == "home") {
    cursor = 0;
  } else if (k == "G" || k == "end") {
    // A step as long as the list passes the end from any position, and moveCursor clamps it to the
    // last row.
    moveCursor(static_cast<int>(shown.size()));
  } else if (k == "ctrl+d" || k == "pgdown") {
    moveCursor(half);
  } else if (k == "ctrl+u" || k == "pgup") {
    moveCursor(-half);
  } else if (k == "q" || k == "esc" || k == "ctrl+c") {
    return kit::Quit();
  }
  return {};
}

// Enter leaves the typed text and so the narrowed list in place, while esc empties the text and
// shows the list unfiltered. Any other key but ctrl+c edits the text.
kit::Cmd Model::updateSearch(const kit::Msg& msg, const kit::KeyMsg& key) {
  if (key.name == "enter") {
    search.Blur();
    mode = Mode::list;
    return {};
  }
  if (key.name == "esc") {
    search.Reset();
    search.Blur();
    mode = Mode::list;
    // Must follow Reset, or the list would still be narrowed by the old text.
    filter();
    return {};
  }
  if (key.name == "ctrl+c") return kit::Quit();
  // The input takes the key first, so the filter below works on the text including this keystroke.
  kit::Cmd follow = search.Update(msg);
  filter();
  return follow;
}

kit::Cmd Model::updateConfirm(const kit::KeyMsg& key) {
  const row* sel = current();
  if ((key.name == "y" || key.name == "Y") && sel != nullptr) {
    // A copy, so the title in the status does not depend on the row while the host is being
    // removed.
    const model::Host host = sel->host;
    if (auto st = store->RemoveHost(host.ID); !st.ok()) {
      setError("{}", st.error().message());
    } else if (auto saved = store->Save(); !saved.ok()) {
      setError("save: {}", saved.error().message());
    } else {
      setStatus("Removed {}", host.Title());
      reload();
    }
  }
  // Reached whatever the key and whatever the outcome, so any key but y or Y cancels.
  mode = Mode::list;
  return {};
}

// Blocks until the program ends and then returns what the user chose. Leaving with q sets no
// action, so the caller gets one that requests nothing.
base::Result<Action> Run(store::Store& store, int tunnels, Exec exec, std::string syncStatus) {
  ApplyVaultTheme(store);
  Model m = New(store);
  m.tunnelsRunning = tunnels;
  m.exec = std::move(exec);
  m.syncSt = std::move(syncStatus);
  if (auto st = kit::RunProgram(m); !st.ok()) return st.error();
  return m.action;
}

}  // namespace cv::tui
