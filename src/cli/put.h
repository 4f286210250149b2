#pragma once
// Copying files to and from a host: `put` and `get` (the body they share is `transfer`), with
// the helpers they need: creating the destination directory and printing byte counts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "base/result.h"
#include "cli/cli.h"
#include "fsx/fs.h"

namespace cv::cli {

/// Dials the host, starts SFTP and copies `source` into directory `dir` (upload: local to
/// remote; else remote to local). A source ending in "/" or "\" copies the directory's contents.
/// Prints "  <size>  <name>" per file (unless `quiet`) and the summary line on ctx.Stdout.
[[nodiscard]] base::Status transfer(Context& ctx, const std::string& reference,
                                    const std::string& source, const std::string& dir, bool upload,
                                    bool quiet);

/// Creates `dir` (backslashes read as "/") and its missing parents, one element at a time.
[[nodiscard]] base::Status mkdirAll(fsx::FS& fs, const std::string& dir);

/// "1023B", "1.0KB", "1024.0KB", "1.5MB", ... up to T.
[[nodiscard]] std::string humanBytes(int64_t count);

/// The live line on a terminal for one large file: name, bytes done of total, rate and time
/// left, redrawn at most 10 times a second and erased when the file is complete.
class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  /// Files up to this size get no line.
  static constexpr int64_t kMinSize = 1024 * 1024;

  explicit ProgressLine(std::ostream& out, Clock clock = std::chrono::steady_clock::now)
      : out_(out), clock_(std::move(clock)) {}
  /// One progress report of Copy.
  void Update(const std::string& name, int64_t done, int64_t size);

 private:
  std::ostream& out_;
  Clock clock_;
  std::string name_;
  std::chrono::steady_clock::time_point start_, last_;
  bool shown_ = false;
};

/// Registers put and get.
void registerTransferCommands(Commands& table);

}  // namespace cv::cli
