#pragma once
// The host browser: lists the vault's hosts with their effective user, port and authentication,
// filters them as the user types, shows the selected host's details beside the list, and ends
// with an Action for the caller (connect, file browser, tunnels) or nothing (quit).
//
// Model is a plain value driven by Update/View; tests feed it messages and read its View with
// the colour profile set to plain.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/result.h"
#include "model/vault.h"
#include "tui/form.h"
#include "tui/kit/program.h"
#include "tui/kit/textinput.h"
#include "tui/palette.h"

namespace cv::store {
class Store;
}

namespace cv::tui {

/// What the browser hands back: at most one field set; none means the user quit.
struct Action {
  std::string Connect;  // host id for an interactive shell
  std::string SFTP;     // host id for the file browser
  bool Tunnels = false;
  friend bool operator==(const Action&, const Action&) = default;
};

/// Output of a remote command and its error, if any (output may come with an error).
struct ExecResult {
  std::string output;
  std::optional<base::Error> error;
};
/// Runs a command on a host by id; given by the caller and passed on to the snippet palette.
using Exec = std::function<ExecResult(const base::Context& ctx, const std::string& host_id,
                                      const std::string& command)>;

/// One host as the browser shows it. When resolution failed only `host`, `resolved` and
/// `problem` are filled.
struct row {
  model::Host host;
  std::string user;
  int64_t port = 0;
  std::string jump;
  bool hasPass = false;
  std::string keyPath;
  bool resolved = false;
  std::string problem;
  /// The five filter candidates (title, id, address, group, tags), lowered once per reload.
  std::array<std::string, 5> lowered;
};

struct scored {
  int idx = 0;
  int score = 0;
};

enum class Mode { list, search, confirm, form, palette, results };

/// Score of `candidate` against `query`: 0 for an empty query, the byte offset of a substring
/// match, 1000 plus the bytes skipped for a scattered match, −1 for none. Case is ignored.
[[nodiscard]] int score(std::string_view candidate, std::string_view query);
/// Same, with both texts already lowered.
[[nodiscard]] int scoreLowered(std::string_view candidate, std::string_view query);
/// Lower case as the filter compares.
[[nodiscard]] std::string lowerText(std::string_view s);

/// Layout arithmetic for a terminal of `width` x `height`.
[[nodiscard]] int paneWidth(int width);
[[nodiscard]] int listWidth(int width);
[[nodiscard]] int visibleRows(int height);
/// NAME and ADDRESS column widths for a list of `list_width`.
[[nodiscard]] std::pair<int, int> columnWidths(int list_width);

class Model : public kit::Model {
 public:
  store::Store* store = nullptr;  // shared with the caller; not owned
  std::vector<row> rows;
  std::vector<int> shown;
  int cursor = 0;
  Mode mode = Mode::list;
  int width = 0, height = 0;
  kit::TextInput search;
  Form form;
  std::string status;
  bool statusErr = false;
  Action action;
  int tunnelsRunning = 0;
  Exec exec;
  std::string syncSt;
  tui::palette palette;
  tui::results results;
  /// Serial of the latest run started; results carry it.
  uint64_t runs = 0;

  kit::Cmd Init() override { return {}; }
  kit::Cmd Update(const kit::Msg& msg) override;
  [[nodiscard]] std::string View() const override;

  /// Rebuilds the rows from the vault in memory, then filters.
  void reload();
  /// Recomputes `shown` from the query and clamps the cursor.
  void filter();
  /// Moves the cursor to the host `id`, clearing the filter when it is not shown.
  void selectHost(std::string_view id);
  /// The selected row, or nullptr when nothing is shown.
  [[nodiscard]] const row* current() const;

  template <typename... Args>
  void setStatus(fmt::format_string<Args...> f, Args&&... args) {
    status = fmt::format(f, std::forward<Args>(args)...);
    statusErr = false;
  }
  template <typename... Args>
  void setError(fmt::format_string<Args...> f, Args&&... args) {
    status = fmt::format(f, std::forward<Args>(args)...);
    statusErr = true;
  }

  [[nodiscard]] std::string viewList() const;
  [[nodiscard]] std::string viewHeader() const;
  [[nodiscard]] std::string viewRows() const;
  [[nodiscard]] std::string viewDetail() const;
  [[nodiscard]] std::string viewFooter() const;
  [[nodiscard]] std::string viewPalette() const;
  [[nodiscard]] std::string viewResults() const;

  /// Starts the palette's command on `targets` (resolved rows run, the others fail at once).
  kit::Cmd startRun(const std::vector<row>& targets);

 private:
  kit::Cmd updateList(const kit::KeyMsg& key);
  kit::Cmd updateSearch(const kit::Msg& msg, const kit::KeyMsg& key);
  kit::Cmd updateConfirm(const kit::KeyMsg& key);
  kit::Cmd updatePalette(const kit::Msg& msg, const kit::KeyMsg& key);
  kit::Cmd updateResults(const kit::KeyMsg& key);
  kit::Cmd onResult(const runResult& r);
  void reopenPalette();
  void moveCursor(int delta);
};

/// A browser on `store`: the search input, a fresh form, list mode, rows loaded.
[[nodiscard]] Model New(store::Store& store);

/// Runs the browser full screen on the terminal until it quits and returns its Action.
[[nodiscard]] base::Result<Action> Run(store::Store& store, int tunnels, Exec exec,
                                       std::string syncStatus);

}  // namespace cv::tui
