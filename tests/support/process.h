#pragma once
// Runs programs for end-to-end tests: arguments, environment overrides, optional standard input,
// a deadline; captures standard output, standard error and the exit status.
//
//   TempDir dir;
//   ProcessOptions opts;
//   opts.env["HOME"] = dir.path();
//   auto r = RunProcess(CvBinary(), {"ls"}, opts);
//   ASSERT_TRUE(r.ok()) << r.error().message();
//   EXPECT_EQ(r->exit_code, 0);

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"

namespace cv::testsupport {

struct ProcessOptions {
  /// Variables to set (a value) or remove (nullopt); the rest of the test's environment is kept.
  std::map<std::string, std::optional<std::string>> env;
  /// Written to the child's standard input, which is then closed. Without it the child's
  /// standard input is /dev/null.
  std::optional<std::string> stdin_text;
  /// The child is killed (SIGKILL) when it runs longer than this.
  std::chrono::milliseconds timeout{60000};
  /// Working directory of the child; empty keeps the test's.
  std::string cwd;
};

struct ProcessResult {
  std::string out;
  std::string err;
  /// The exit status, or -1 when the child died of a signal.
  int exit_code = -1;
  /// The signal that ended the child, or 0.
  int signal = 0;
  /// The child was killed because the timeout passed.
  bool timed_out = false;
};

/// Runs `program` (a path; no PATH search) with `args` and waits for it. Fails only when the
/// child could not be started or the pipes failed; a nonzero exit is a result.
[[nodiscard]] base::Result<ProcessResult> RunProcess(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const ProcessOptions& options = {});

/// The built cv binary of this build tree.
[[nodiscard]] std::string CvBinary();

/// A fresh directory removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  /// path() + "/" + name.
  [[nodiscard]] std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// A temporary HOME for running cv: HOME and XDG_CONFIG_HOME point inside it and every
/// CORVANE_* variable of the test's environment is removed, so nothing of the real user leaks
/// in. Add variables to env() before Run.
class CvSandbox {
 public:
  CvSandbox();

  [[nodiscard]] const std::string& home() const { return home_; }
  [[nodiscard]] const std::string& config_dir() const { return config_; }
  /// The environment overrides Run passes.
  std::map<std::string, std::optional<std::string>>& env() { return env_; }

  /// Runs cv with `args` in the sandbox. Aborts the calling test's expectations only through
  /// the returned result.
  [[nodiscard]] base::Result<ProcessResult> Run(const std::vector<std::string>& args,
                                                std::optional<std::string> stdin_text = {});

 private:
  TempDir dir_;
  std::string home_;
  std::string config_;
  std::map<std::string, std::optional<std::string>> env_;
};

/// The names in `dir` other than "." and ".."; empty when it cannot be read.
[[nodiscard]] std::set<std::string> ListDir(const std::string& dir);

/// The file's contents, or "<missing>" when it cannot be read.
[[nodiscard]] std::string ReadOrMissing(const std::string& path);

}  // namespace cv::testsupport
