#pragma once
// The program loop: a model receives messages (keys, window sizes, results of commands) one at a
// time on the loop's thread, returns what to do next as a command, and is drawn from its View
// after every change. Commands run asynchronously; each delivers one message.
//
//   class Counter : public Model {
//     Cmd Update(const Msg& m) override {
//       if (auto* k = std::any_cast<KeyMsg>(&m); k && k->name == "q") return Quit();
//       ...
//     }
//     std::string View() const override { ... }
//   };
//   Counter c;
//   CV_TRY(RunProgram(c));

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tui/kit/color.h"
#include "tui/kit/keys.h"

namespace cv::tui::kit {

/// Any value: KeyMsg, WindowSizeMsg or a screen's own message types.
using Msg = std::any;

struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

/// Ends the program when it reaches the loop (returned by a command or sent by Quit()); models
/// never see it.
struct QuitMsg {};

/// Something to do after an update: nothing (default), run a function on a worker thread and
/// deliver its message, start a timer, quit, or several of these at once.
class Cmd {
 public:
  Cmd() = default;
  [[nodiscard]] explicit operator bool() const { return rep_ != nullptr; }

  /// Runs `fn` on a worker thread of its own and delivers what it returns. A worker still running
  /// when the program ends is left to finish; its message is then dropped. `fn` must not touch
  /// the model.
  static Cmd Async(std::function<Msg()> fn);
  /// Delivers `fn()` (called on the loop thread) once `delay` has passed.
  static Cmd Tick(std::chrono::milliseconds delay, std::function<Msg()> fn);
  /// Delivers `msg` right after the current update.
  static Cmd Send(Msg msg);

  struct Rep;
  [[nodiscard]] const Rep* rep() const { return rep_.get(); }

 private:
  friend Cmd Batch(std::vector<Cmd> cmds);
  friend Cmd Quit();
  explicit Cmd(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const Rep> rep_;
};

/// All of `cmds` (empty ones skipped), started together.
Cmd Batch(std::vector<Cmd> cmds);
/// Ends the program after the current update.
Cmd Quit();
/// True when `cmd` is Quit() or a batch holding it (for tests of Update).
[[nodiscard]] bool IsQuit(const Cmd& cmd);

/// Runs `cmd` to the end outside any program and returns the messages it delivers, in the order
/// of the command (a batch's asynchronous parts run at the same time, each on its own thread,
/// and are all waited for; timers fire at once; Quit delivers nothing). For tests of Update.
[[nodiscard]] std::vector<Msg> Perform(const Cmd& cmd);

class Model {
 public:
  virtual ~Model() = default;
  /// The command to run at start.
  virtual Cmd Init() { return {}; }
  /// Handles one message, changing the model in place; returns what to do next.
  virtual Cmd Update(const Msg& msg) = 0;
  /// The whole screen.
  [[nodiscard]] virtual std::string View() const = 0;
};

struct ProgramOptions {
  int in_fd = 0;
  int out_fd = 1;
  bool alt_screen = true;
  /// Pins the colour profile instead of reading the environment (and then the background is
  /// not asked of the terminal either).
  std::optional<ColorProfile> profile;
  /// How long to wait for the terminal's answer about its background colour.
  std::chrono::milliseconds background_timeout{200};
};

/// Runs `model` until a Quit arrives: raw mode (and the alternate screen), one WindowSizeMsg at
/// start and after every resize, key messages, command messages. The terminal is restored when
/// this returns, and by the crash and signal handlers if the process dies on the way.
[[nodiscard]] base::Status RunProgram(Model& model, const ProgramOptions& options = {});

}  // namespace cv::tui::kit
