// The file browser's panes, keys and the copy task.
#include "tui/sftp.h"

#include <algorithm>

#include "tui/model.h"

namespace cv::tui {
namespace {

// Shows two directory panes, one per file system, and changes or copies the selected entry. Update
// routes keys by mode to browsing, the delete confirmation or the name prompt, and most changes
// end in pane::load, which reads the directory again. A copy runs as a background task that
// reports through a queue; one waitProgress command at a time feeds those reports back to
// onProgress until the outcome arrives. While `busy` is set, keys other than ctrl+c are ignored,
// so the panes keep their roles during the copy.
constexpr size_t kProgressRoom = 16;

std::string lowered(const std::string& s) { return lowerText(s); }

kit::Cmd waitProgress(std::shared_ptr<progressQueue> ch) {
  return kit::Cmd::Async([ch = std::move(ch)]() -> kit::Msg {
    auto m = ch->Recv();
    return m ? *m : kit::Msg{};
  });
}

}  // namespace

// The pane keeps a plain pointer to `fs`, which must outlive it. A failing Home is returned as an
// error, but an unreadable directory is only recorded in the pane's `err`, so the pane still
// opens.
base::Result<std::shared_ptr<pane>> newPane(fsx::FS& fs) {
  auto p = std::make_shared<pane>();
  p->fs = &fs;
  p->path = CV_TRY(fs.Home());
  p->load();
  return p;
}

// Replaces `entries`, so pointers from selected() are invalid afterwards. On failure both lists
// are emptied, which makes selected() return nullptr whatever the cursor is. The cursor is a
// position, not a name: after a reload it may stand on a different entry.
void pane::load() {
  auto got = fs->ReadDir(path);
  if (!got.ok()) {
    err = got.error().message();
    entries.clear();
    shown.clear();
    return;
  }
  err.clear();
  entries = std::move(*got);
  std::stable_sort(entries.begin(), entries.end(), [](const fsx::Entry& a, const fsx::Entry& b) {
    // Directories come first; within each group names are compared without case.
    if (a.IsDir != b.IsDir) return a.IsDir;
    return lowered(a.Name) < lowered(b.Name);
  });
  rebuild();
}

// Must run after each change of `entries` or `hidden`, because `shown` holds indices into
// `entries`. For .git, src, .env, a.txt with hidden names off, `shown` is {1, 3} and a cursor of 3
// falls to 1. An empty list first gives -1, then 0.
void pane::rebuild() {
  shown.clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (hidden || entries[i].Name.empty() || entries[i].Name[0] != '.') {
      shown.push_back(static_cast<int>(i));
    }
  }
  if (cursor >= static_cast<int>(shown.size())) cursor = static_cast<int>(shown.size()) - 1;
  if (cursor < 0) cursor = 0;
}

const fsx::Entry* pane::selected() const {
  if (cursor < 0 || cursor >= static_cast<int>(shown.size())) return nullptr;
  return &entries[static_cast<size_t>(shown[static_cast<size_t>(cursor)])];
}

std::optional<std::string> pane::currentPath() const {
  const fsx::Entry* e = selected();
  if (e == nullptr) return std::nullopt;
  return fs->Join(path, e->Name);
}

void pane::enter() {
  const fsx::Entry* e = selected();
  if (e == nullptr || !e->IsDir) return;
  // The path is built before load() replaces the entry that `e` points to.
  path = fs->Join(path, e->Name);
  cursor = 0;
  load();
}

void pane::up() {
  std::string parent = fs->Dir(path);
  // A directory that is its own parent is the top, so there is nowhere to go.
  if (parent == path) return;
  const std::string left = fs->Base(path);
  path = parent;
  load();
  cursor = 0;
  // Puts the cursor back on the directory just left; it stays at 0 when that name is not shown,
  // for example because it is hidden.
  for (size_t i = 0; i < shown.size(); ++i) {
    if (entries[static_cast<size_t>(shown[i])].Name == left) cursor = static_cast<int>(i);
  }
}

base::Result<SFTP> NewSFTP(fsx::FS& local, fsx::FS& remote) {
  SFTP s;
  auto l = newPane(local);
  if (!l.ok()) return base::Wrap(l.error(), "local: {}", l.error());
  auto r = newPane(remote);
  if (!r.ok()) return base::Wrap(r.error(), "remote: {}", r.error());
  s.panes = {*l, *r};
  s.prompt.char_limit = 255;
  // Index 0 is the local pane and 1 the remote one, so browsing starts on the remote side.
  s.active = 1;
  return s;
}

int SFTP::page() const { return std::max(height - 7, 3); }

// `kind` does double duty: updatePrompt chooses the operation by it and prints it in the status
// line.
void SFTP::openPrompt(std::string kind, const std::string& initial) {
  promptKind = std::move(kind);
  prompt.SetValue(initial);
  prompt.Focus();
  mode = sftpMode::prompt;
}

kit::Cmd SFTP::Update(const kit::Msg& msg) {
  if (const auto* ws = std::any_cast<kit::WindowSizeMsg>(&msg)) {
    width = ws->width;
    height = ws->height;
    return {};
  }
  // Handled before the mode and `busy` checks, since these messages arrive exactly while keys are
  // being ignored.
  if (std::any_cast<transferProgress>(&msg) || std::any_cast<transferDone>(&msg)) {
    return onProgress(msg);
  }
  const auto* key = std::any_cast<kit::KeyMsg>(&msg);
  if (key == nullptr) return {};
  if (busy) return key->name == "ctrl+c" ? kit::Quit() : kit::Cmd{};
  switch (mode) {
    case sftpMode::browse:
      return updateBrowse(*key);
    case sftpMode::confirm:
      updateConfirm(*key);
      return {};
    case sftpMode::prompt:
      return updatePrompt(msg, *key);
  }
  return {};
}

kit::Cmd SFTP::updateBrowse(const kit::KeyMsg& key) {
  const std::string& k = key.name;
  pane& p = *panes[static_cast<size_t>(active)];
  // Zero for an empty pane, so the movements below leave the cursor at 0 there.
  const int last = std::max(static_cast<int>(p.shown.size()) - 1, 0);
  // A height of 30 gives a page of 23 and a jump of 11; the smallest page, 3, still moves by 1.
  const int half = page() / 2;
  if (k == "tab" || k == "left" || k == "right" || k == "h" || k == "l") {
    active = 1 - active;
    status.clear();
  } else if (k == "j" || k == "down") {
    if (p.cursor < last) ++p.cursor;
  } else if (k == "k" || k == "up") {
    if (p.cursor > 0) --p.cursor;
  } else if (k == "g" || k == "home") {
    p.cursor = 0;
  } else if (k == "G" || k == "end") {
    p.cursor = last;
  } else if (k == "ctrl+d" || k == "pgdown") {
    p.cursor = std::min(p.cursor + half, last);
  } else if (k == "ctrl+u" || k == "pgup") {
    p.cursor = std::max(p.cursor - half, 0);
  } else if (k == "enter") {
    p.enter();
  } else if (k == "backspace" || k == "-") {
    p.up();
  } else if (k == "c" || k == "space") {
    return startCopy();
  } else if (k == "d" || k == "delete") {
    if (p.selected() != nullptr) mode = sftpMode::confirm;
  } else if (k == "m") {
    openPrompt("mkdir", "");
  } else if (k == "R") {
    if (const fsx::Entry* e = p.selected()) openPrompt("rename", e->Name);
  } else if (k == ".") {
    p.hidden = !p.hidden;
    p.rebuild();
  } else if (k == "r") {
    p.load();
    status = "Reloaded " + p.path;
    statusErr = false;
  } else if (k == "q" || k == "esc" || k == "ctrl+c") {
    return kit::Quit();
  }
  return {};
}

void SFTP::updateConfirm(const kit::KeyMsg& key) {
  // Set before the key is examined, so any key closes the question and only y or Y deletes.
  mode = sftpMode::browse;
  pane& p = *panes[static_cast<size_t>(active)];
  const fsx::Entry* e = p.selected();
  if ((key.name != "y" && key.name != "Y") || e == nullptr) return;
  const std::string name = e->Name;
  const std::string full = p.fs->Join(p.path, name);
  base::Status st = e->IsDir ? p.fs->RemoveAll(full) : p.fs->Remove(full);
  if (!st.ok()) {
    status = st.error().message();
    statusErr = true;
  } else {
    status = "Deleted " + name;
    statusErr = false;
  }
  // Reloads after a failure too, as RemoveAll may have deleted part of a tree before it stopped.
  p.load();
}

kit::Cmd SFTP::updatePrompt(const kit::Msg& msg, const kit::KeyMsg& key) {
  if (key.name == "esc") {
    prompt.Blur();
    mode = sftpMode::browse;
    return {};
  }
  if (key.name == "ctrl+c") return kit::Quit();
  if (key.name != "enter") return prompt.Update(msg);
  const std::string text = prompt.Value();
  prompt.Blur();
  mode = sftpMode::browse;
  if (text.empty()) return {};
  pane& p = *panes[static_cast<size_t>(active)];
  base::Status st = base::Ok();
  if (promptKind == "mkdir") {
    st = p.fs->Mkdir(p.fs->Join(p.path, text));
  } else if (const fsx::Entry* e = p.selected()) {
    st = p.fs->Rename(p.fs->Join(p.path, e->Name), p.fs->Join(p.path, text));
  }
  if (!st.ok()) {
    status = st.error().message();
    statusErr = true;
  } else {
    status = promptKind + ": " + text;
    statusErr = false;
  }
  p.load();
  return {};
}

kit::Cmd SFTP::startCopy() {
  pane& from = *panes[static_cast<size_t>(active)];
  pane& to = *panes[static_cast<size_t>(1 - active)];
  auto path = from.currentPath();
  if (!path) return {};
  // From here until onProgress sees transferDone, tab cannot swap the panes; onProgress relies on
  // this to find the destination as 1 - active.
  busy = true;
  progress = std::make_shared<progressQueue>(kProgressRoom);
  transfer = from.selected()->Name;
  transferPct = 0;
  auto task = kit::Cmd::Async(
      [src = from.fs, dst = to.fs, path = *path, dir = to.path, ch = progress]() -> kit::Msg {
        // Reports that find the queue full are dropped: the screen only needs the latest one.
        fsx::Progress report = [&ch](const std::string& file, int64_t done, int64_t total) {
          (void)ch->TrySend(transferProgress{file, done, total});
        };
        base::Status st = fsx::Copy(*src, path, *dst, dir, report);
        transferDone done;
        if (!st.ok()) done.err = st.error();
        (void)ch->Send(std::move(done));  // waits for room: the outcome is never dropped
        return {};
      });
  return kit::Batch({task, waitProgress(progress)});
}

kit::Cmd SFTP::onProgress(const kit::Msg& msg) {
  if (const auto* p = std::any_cast<transferProgress>(&msg)) {
    transfer = p->file;
    // 512 of 2048 bytes gives 25. A total of zero would divide by zero, so the previous percentage
    // stays.
    if (p->total > 0) transferPct = static_cast<int>(p->done * 100 / p->total);
    // Each wait delivers one message, so it has to be renewed after a report; after transferDone
    // nothing more is sent and no wait is started.
    return waitProgress(progress);
  }
  const auto& done = std::any_cast<const transferDone&>(msg);
  busy = false;
  transfer.clear();
  transferPct = 0;
  pane& dest = *panes[static_cast<size_t>(1 - active)];
  if (done.err) {
    status = "transfer failed: " + done.err->message();
    statusErr = true;
  } else {
    status = "Copied to " + dest.fs->Name();
    statusErr = false;
  }
  dest.load();
  return {};
}

base::Status RunSFTP(fsx::FS& local, fsx::FS& remote) {
  SFTP s = CV_TRY(NewSFTP(local, remote));
  base::Status st = kit::RunProgram(s);
  // Left with ctrl+c during a copy: the copy task still uses both file systems, which the caller
  // closes as soon as this returns, so wait for its outcome first.
  while (s.busy && s.progress) {
    // Progress reports are read and discarded, which also makes room for the task's blocking Send
    // of the outcome.
    auto m = s.progress->Recv();
    if (!m || std::any_cast<transferDone>(&*m) != nullptr) break;
  }
  return st;
}

}  // namespace cv::tui
