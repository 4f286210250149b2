#pragma once
// The snippet palette (a filter line over the vault's snippets that also takes a free command)
// and the results of running a command on hosts: two modes of the browser's model.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "model/vault.h"
#include "tui/kit/textinput.h"

namespace cv::tui {

struct palette {
  kit::TextInput input;
  std::vector<model::Snippet> all;
  std::vector<int> shown;
  int cursor = 0;
  bool adding = false;
  std::string newCmd;
  kit::TextInput addInput;
  bool made = false;  // the two inputs have their settings

  /// Takes the vault's snippets, empties and focuses the filter line, closes the name prompt.
  void open(std::vector<model::Snippet> snippets);
  /// Recomputes `shown` from the filter line and clamps the cursor.
  void filter();
  struct command_t {
    std::string heading, cmd;
  };
  /// The selected snippet's name and command, else the trimmed filter line; nullopt when both
  /// are empty.
  [[nodiscard]] std::optional<command_t> command() const;
  [[nodiscard]] const model::Snippet* selected() const;
};

/// One host's outcome, also the message a finished execution delivers. `run` names the run it
/// belongs to, so that a late result of an earlier run is never counted against a newer one.
struct runResult {
  std::string hostID;
  std::string title;
  std::string output;
  std::optional<base::Error> err;
  std::chrono::nanoseconds duration{0};
  uint64_t run = 0;

  /// This host's part of the output area for a terminal `width` wide: its heading line, its
  /// output lines (or "(no output)") and a blank line. Drawn once per width and kept, so that
  /// scrolling through many hosts' outputs redraws only what is on screen.
  [[nodiscard]] const std::vector<std::string>& lines(int width) const;

  // The cache of lines(); public only so that the struct stays an aggregate.
  mutable std::vector<std::string> drawn_;
  mutable int drawnWidth_ = -1;
};

using resultQueue = base::Chan<runResult>;

struct results {
  std::string name;
  std::string cmd;
  std::vector<runResult> rows;
  int pending = 0;
  std::shared_ptr<resultQueue> ch;
  base::Context::CancelFunc cancel;
  int scroll = 0;
  uint64_t run = 0;

  /// Appends one outcome, counts it off `pending` and keeps the rows sorted by title.
  void add(runResult r);
  /// Number of lines of the output area for a terminal `width` wide (before scrolling).
  [[nodiscard]] int lineCount(int width) const;
};

/// A command that waits for the next message of `ch` and delivers it.
[[nodiscard]] kit::Cmd waitResult(std::shared_ptr<resultQueue> ch);

/// Id for a new snippet named `name`: lowered, "." "_" and space as "-", other characters
/// dropped, "snippet" when nothing is left, "-2", "-3"… when taken.
[[nodiscard]] std::string snippetID(std::string_view name,
                                    const std::vector<model::Snippet>& existing);

}  // namespace cv::tui
