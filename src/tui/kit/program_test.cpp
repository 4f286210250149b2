/*
 * Runs whole programs over a pseudo-terminal inside the test process. A recording model logs the
 * messages it knows and shows the log as its view, and a fake terminal gathers the output on its
 * own thread. A test can therefore type, wait for the matching log line on the screen and only
 * then take the next step; the log itself is read after the program thread has been joined.
 */
#include "tui/kit/program.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace cv::tui::kit {
namespace {

struct AsyncDone {
  std::string text;
};
struct Ticked {};

// Writes one line per message it receives, so the screen shows what arrived in which order.
class Recorder : public Model {
 public:
  Cmd Init() override {
    // Covers an async, a timed and an empty member in one batch. The 20 ms delay gives the worker
    // time to report first, as the expected log requires.
    return Batch({Cmd::Async([] { return Msg(AsyncDone{"async"}); }),
                  Cmd::Tick(std::chrono::milliseconds(20), [] { return Msg(Ticked{}); }), Cmd()});
  }
  Cmd Update(const Msg& m) override {
    if (const auto* k = std::any_cast<KeyMsg>(&m)) {
      log.push_back("key " + k->name);
      if (k->name == "q") return Quit();
      if (k->name == "s") return Cmd::Send(Msg(AsyncDone{"sent"}));
    } else if (const auto* w = std::any_cast<WindowSizeMsg>(&m)) {
      log.push_back("size " + std::to_string(w->width) + "x" + std::to_string(w->height));
    } else if (const auto* a = std::any_cast<AsyncDone>(&m)) {
      log.push_back("done " + a->text);
    } else if (std::any_cast<Ticked>(&m) != nullptr) {
      log.push_back("tick");
    }
    return {};
  }
  std::string View() const override {
    std::string out;
    for (const auto& l : log) out += l + "\n";
    return out;
  }
  std::vector<std::string> log;
};

// The far side of a pseudo-terminal: collects everything the program writes.
class FakeTerminal {
 public:
  FakeTerminal() {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    // Reads all the time, because a full terminal buffer would block the program's writes.
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        // The 20 ms limit lets the thread notice stop_ while the program is silent; a plain
        // blocking read could hold up the join in the destructor.
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~FakeTerminal() {
    // The thread still polls the master side, so it is stopped and joined before the descriptors
    // are closed.
    stop_ = true;
    reader_.join();
    close(master_);
    close(slave_);
  }
  int slave() const { return slave_; }
  int master() const { return master_; }
  void Type(std::string_view s) { ASSERT_EQ(write(master_, s.data(), s.size()), ssize_t(s.size())); }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Bounded wait for `text` to appear in the output.
  bool WaitFor(std::string_view text) {
    // Up to 250 tries 20 ms apart, about five seconds. The whole output so far is searched, so a
    // wait means something only for text that has not been shown before.
    for (int i = 0; i < 250; ++i) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards out_
  std::string out_;
  std::thread reader_;
};

TEST(ProgramTest, RunsCommandsKeysAndResizesThenRestores) {
  FakeTerminal term;
  termios before{};
  ASSERT_EQ(tcgetattr(term.slave(), &before), 0);
  // Echo has to be on at first, or finding it off later would prove nothing.
  ASSERT_TRUE(before.c_lflag & ECHO);

  Recorder model;
  ProgramOptions opts;
  opts.in_fd = term.slave();
  opts.out_fd = term.slave();
  // Pinning the profile also skips the background query, which this fake terminal does not answer.
  opts.profile = ColorProfile::kPlain;
  base::Status result = base::Ok();
  std::thread run([&] { result = RunProgram(model, opts); });

  ASSERT_TRUE(term.WaitFor("size 80x24"));
  ASSERT_TRUE(term.WaitFor("done async"));
  ASSERT_TRUE(term.WaitFor("tick"));
  termios during{};
  ASSERT_EQ(tcgetattr(term.slave(), &during), 0);
  EXPECT_FALSE(during.c_lflag & (ECHO | ICANON | ISIG));

  // A letter and an arrow key in one write; the log check below expects two separate keys in this
  // order.
  term.Type("x\x1b[A");
  ASSERT_TRUE(term.WaitFor("key up"));
  term.Type("\x1b");  // a lone ESC is the Escape key once the wait for more bytes is over
  ASSERT_TRUE(term.WaitFor("key esc"));
  term.Type("s");
  ASSERT_TRUE(term.WaitFor("done sent"));

  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ASSERT_EQ(ioctl(term.master(), TIOCSWINSZ, &ws), 0);
  raise(SIGWINCH);  // the test process is not the terminal's foreground group, so send it here
  ASSERT_TRUE(term.WaitFor("size 100x30"));

  term.Type("q");
  // After the join nothing else touches result or model.log, so both are read without a lock.
  run.join();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(model.log,
            (std::vector<std::string>{"size 80x24", "done async", "tick", "key x", "key up",
                                      "key esc", "key s", "done sent", "size 100x30", "key q"}));

  termios after{};
  ASSERT_EQ(tcgetattr(term.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  // The collecting thread may not have read the last bytes by the time the program ends, so
  // leaving the alternate screen is waited for as well.
  ASSERT_TRUE(term.WaitFor("\x1b[?1049l"));
  std::string out = term.Output();
  EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);
  EXPECT_LT(out.find("\x1b[?1049h"), out.find("\x1b[?1049l"));
}

TEST(ProgramTest, RefusesNonTerminalInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Recorder model;
  ProgramOptions opts;
  // A pipe is not a terminal, so RunProgram returns its error before the model is used.
  opts.in_fd = fds[0];
  opts.out_fd = fds[1];
  EXPECT_FALSE(RunProgram(model, opts).ok());
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace cv::tui::kit
