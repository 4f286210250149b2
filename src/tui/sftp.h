#pragma once
// The file browser: the local disk (left) and a host's files (right) side by side; walking
// directories, copying the selected entry across with a progress bar, deleting, renaming,
// making directories and showing hidden files. Every file operation goes through fsx::FS.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "fsx/fs.h"
#include "tui/kit/program.h"
#include "tui/kit/textinput.h"

namespace cv::tui {

/// One side of the screen. Shared by the screen's successive values; only the update thread
/// changes it.
struct pane {
  fsx::FS* fs = nullptr;  // not owned
  std::string path;
  std::vector<fsx::Entry> entries;
  std::vector<int> shown;
  int cursor = 0;
  std::string err;
  bool hidden = false;

  /// Reads `path` again: sorted entries (directories first, then by lowered name), `shown`
  /// rebuilt, cursor clamped; on failure `err` and nothing shown.
  void load();
  /// `shown` from the entries already read, cursor clamped.
  void rebuild();
  /// Into the selected directory (nothing for a file).
  void enter();
  /// To the parent, with the cursor on the directory just left; nothing at the root.
  void up();
  [[nodiscard]] const fsx::Entry* selected() const;
  /// Full path of the selected entry.
  [[nodiscard]] std::optional<std::string> currentPath() const;
};

/// A pane starting in the file system's home directory, loaded.
[[nodiscard]] base::Result<std::shared_ptr<pane>> newPane(fsx::FS& fs);

enum class sftpMode { browse, confirm, prompt };

/// What the running copy reports.
struct transferProgress {
  std::string file;
  int64_t done = 0, total = 0;
};
struct transferDone {
  std::optional<base::Error> err;
};

using progressQueue = base::Chan<kit::Msg>;

class SFTP : public kit::Model {
 public:
  std::array<std::shared_ptr<pane>, 2> panes;  // 0 local, 1 remote
  int active = 1;
  int width = 0, height = 0;
  sftpMode mode = sftpMode::browse;
  kit::TextInput prompt;
  std::string promptKind;
  std::string status;
  bool statusErr = false;
  std::string transfer;
  int transferPct = 0;
  bool busy = false;
  std::shared_ptr<progressQueue> progress;

  kit::Cmd Init() override { return {}; }
  kit::Cmd Update(const kit::Msg& msg) override;
  [[nodiscard]] std::string View() const override;

  void openPrompt(std::string kind, const std::string& initial);
  /// Rows of the file lists: max(height − 7, 3).
  [[nodiscard]] int page() const;

 private:
  kit::Cmd updateBrowse(const kit::KeyMsg& key);
  void updateConfirm(const kit::KeyMsg& key);
  kit::Cmd updatePrompt(const kit::Msg& msg, const kit::KeyMsg& key);
  kit::Cmd startCopy();
  kit::Cmd onProgress(const kit::Msg& msg);
  [[nodiscard]] std::string viewPane(int index, int w) const;
  [[nodiscard]] std::string viewRows(const pane& p, bool is_active, int w) const;
  [[nodiscard]] std::string viewFooter() const;
};

/// The screen on `local` and `remote`: "local: …" or "remote: …" when a home directory cannot
/// be found. The remote pane is active.
[[nodiscard]] base::Result<SFTP> NewSFTP(fsx::FS& local, fsx::FS& remote);

/// Runs the screen full screen until the user leaves it. A copy still running then is waited
/// for, since it uses the file systems the caller is about to close.
[[nodiscard]] base::Status RunSFTP(fsx::FS& local, fsx::FS& remote);

/// "512 B", "1.5 KB"; the modification time as "15:04", "Mar 7 09:41" or "2024-03-07";
/// "[████░░░░]".
[[nodiscard]] std::string relTime(
    std::chrono::system_clock::time_point t,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
[[nodiscard]] std::string progressBar(int pct, int w);

}  // namespace cv::tui
