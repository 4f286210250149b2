// Smoke tests of the browser in a real terminal: tmux runs the demo program, the test types keys
// with send-keys and reads the screen with capture-pane.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "store/store.h"
#include "tests/support/process.h"

namespace cv {
namespace {

using testsupport::ProcessOptions;
using testsupport::RunProcess;

class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = dir_.Join("vault.yaml");
    auto st = store::Load(vault_);
    ASSERT_TRUE(st.ok()) << st.error().message();
    st->Hosts().push_back(model::Host{.ID = "web1", .Address = "10.0.0.5", .Label = "Web"});
    st->Hosts().push_back(model::Host{.ID = "db-prod", .Address = "10.0.0.9"});
    ASSERT_TRUE(st->Save().ok());
  }
  void TearDown() override { (void)tmux({"kill-server"}); }

  testsupport::ProcessResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", dir_.Join("tmux.sock"), "-f", "/dev/null"});
    ProcessOptions opts;
    opts.timeout = std::chrono::seconds(10);
    opts.env["TMUX"] = std::nullopt;
    auto r = RunProcess("/usr/bin/tmux", args, opts);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : testsupport::ProcessResult{};
  }

  // Starts a shell in a 100x20 pane that prints a marker on the normal screen, runs the demo,
  // then reports its exit status and the terminal modes, and stays open for reading.
  void start() {
    std::string script = "printf 'before-demo\\n'; " + std::string(BROWSER_DEMO) + " " + vault_ +
                         " " + dir_.Join("pid") + "; echo \"exit=$?\"; stty -a | tr '\\n' ' ';" +
                         " echo; sleep 60";
    auto r = tmux({"new-session", "-d", "-x", "100", "-y", "20", "sh", "-c", script});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::string screen() { return tmux({"capture-pane", "-p", "-J"}).out; }

  // Waits (at most ~10 s) for the screen to show `text`.
  bool waitFor(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "never shown: " << text << "\nscreen:\n" << screen();
    return false;
  }

  void keys(std::vector<std::string> k) {
    k.insert(k.begin(), {"send-keys", "-t", "0"});
    ASSERT_EQ(tmux(k).exit_code, 0);
  }

  // After the demo ended: the normal screen is back with the shell's earlier output, and the
  // terminal is in line mode with echo again.
  void expectRestored(const std::string& s) {
    EXPECT_NE(s.find("before-demo"), std::string::npos) << s;
    EXPECT_EQ(s.find("corvane"), std::string::npos) << s;
    EXPECT_NE(s.find(" icanon "), std::string::npos) << s;
    EXPECT_NE(s.find(" echo "), std::string::npos) << s;
    EXPECT_NE(s.find(" isig "), std::string::npos) << s;
  }

  testsupport::TempDir dir_;
  std::string vault_;
};

TEST_F(TmuxTest, FilterConnectAndRestore) {
  start();
  ASSERT_TRUE(waitFor("2 of 2 hosts"));
  std::string s = screen();
  EXPECT_NE(s.find("▸ Web"), std::string::npos) << s;
  EXPECT_NE(s.find("q quit"), std::string::npos) << s;
  keys({"/", "d", "b"});
  ASSERT_TRUE(waitFor("1 of 2 hosts"));
  EXPECT_NE(screen().find("/db"), std::string::npos);
  keys({"Enter", "Enter"});  // keep the filter, then connect to the selected host
  ASSERT_TRUE(waitFor("exit="));
  s = screen();
  EXPECT_NE(s.find("action: connect=db-prod sftp= tunnels=0"), std::string::npos) << s;
  EXPECT_NE(s.find("exit=0"), std::string::npos) << s;
  expectRestored(s);
}

TEST_F(TmuxTest, TerminationSignalRestoresTheTerminal) {
  start();
  ASSERT_TRUE(waitFor("2 of 2 hosts"));
  std::ifstream pid_file(dir_.Join("pid"));
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(waitFor("exit="));
  std::string s = screen();
  EXPECT_NE(s.find("exit=143"), std::string::npos) << s;  // died of SIGTERM, as re-raised
  expectRestored(s);
}

}  // namespace
}  // namespace cv
