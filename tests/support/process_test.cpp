/*
 * Checks the process runner and the temporary directory types against real children, mostly short
 * shell scripts. The `sh` helper runs a script through RunProcess and hands back the plain result,
 * so the tests compare output, exit code and signal directly. Some tests change the test process's
 * own environment to see what a child inherits.
 */
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace cv::testsupport {
namespace {

using namespace std::chrono_literals;

// A run that could not start is recorded as a failure and returned as a default result, whose
// exit_code of -1 cannot pass for success.
ProcessResult sh(const std::string& script, ProcessOptions opts = {}) {
  auto r = RunProcess("/bin/sh", {"-c", script}, opts);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : ProcessResult{};
}

TEST(RunProcessTest, CapturesStreamsAndExitCode) {
  auto r = sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream, written alternately.
  auto r = sh("i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; "
              "echo abcdefghijabcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done");
  EXPECT_EQ(r.exit_code, 0);
  // Each line is 40 characters and a newline, so 2000 rounds give 82000 bytes per stream. Reading
  // one stream to its end before the other would leave the child blocked on the second.
  EXPECT_EQ(r.out.size(), 2000u * 41);
  EXPECT_EQ(r.err.size(), 2000u * 41);
}

TEST(RunProcessTest, EnvironmentOverridesSetAndRemove) {
  setenv("CV_SUPPORT_TEST_KEEP", "kept", 1);
  setenv("CV_SUPPORT_TEST_GONE", "present", 1);
  ProcessOptions opts;
  opts.env["CV_SUPPORT_TEST_NEW"] = "new value";
  opts.env["CV_SUPPORT_TEST_GONE"] = std::nullopt;
  // `${NAME-unset}` without a colon prints "unset" for a missing variable but not for an empty
  // one, so this tells removal from blanking.
  auto r = sh("echo \"$CV_SUPPORT_TEST_KEEP|$CV_SUPPORT_TEST_NEW|${CV_SUPPORT_TEST_GONE-unset}\"",
              opts);
  EXPECT_EQ(r.out, "kept|new value|unset\n");
}

TEST(RunProcessTest, StdinTextAndDefaultEmptyStdin) {
  ProcessOptions opts;
  opts.stdin_text = "line one\nline two\n";
  EXPECT_EQ(sh("cat", opts).out, "line one\nline two\n");
  EXPECT_EQ(sh("cat").out, "");
  // A child that never reads a large input must not hang or kill the test with SIGPIPE.
  opts.stdin_text = std::string(1 << 20, 'x');
  auto r = sh("exit 0", opts);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcessTest, TimeoutKillsTheChild) {
  ProcessOptions opts;
  opts.timeout = 200ms;
  // `exec` turns the shell into sleep itself, so the kill hits the sleeping process and leaves no
  // orphan behind.
  auto r = sh("exec sleep 30", opts);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
}

TEST(RunProcessTest, WorkingDirectoryAndMissingProgram) {
  TempDir dir;
  ProcessOptions opts;
  opts.cwd = dir.path();
  auto r = sh("pwd -P", opts);
  // `pwd -P` resolves symbolic links, so the expected path must be resolved too.
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\n");

  auto missing = RunProcess(dir.Join("no-such-program"), {});
  // The exec fails in the child, after a successful fork, so it is reported as exit code 127 and
  // not as an error.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->exit_code, 127);
}

TEST(TempDirTest, RemovesItsTreeOnDestruction) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    std::filesystem::create_directories(dir.Join("a/b"));
    std::ofstream(dir.Join("a/b/f")) << "x";
    EXPECT_TRUE(std::filesystem::is_directory(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CvSandboxTest, IsolatesHomeAndClearsCorvaneVariables) {
  setenv("CORVANE_VAULT", "/real/user/vault.yaml", 1);
  CvSandbox box;
  unsetenv("CORVANE_VAULT");
  ProcessOptions opts;
  opts.env = box.env();
  auto r = sh("echo \"$HOME|$XDG_CONFIG_HOME|${CORVANE_VAULT-unset}\"", opts);
  EXPECT_EQ(r.out, box.home() + "|" + box.config_dir() + "|unset\n");
  EXPECT_TRUE(std::filesystem::is_directory(box.config_dir()));
}

}  // namespace
}  // namespace cv::testsupport
