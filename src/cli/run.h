#pragma once
// `cv run`: one command (a snippet's or a literal one) on many hosts at once through the runner,
// one block per host in a stable order, or one JSON array with --json.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/strings.h"
#include "cli/cli.h"

namespace cv::cli {

/// One host's block on ctx.Stdout: "── title  (ok, 1.5s)" or "── title  (failed: why, 250ms)",
/// the output without its trailing line feeds (nothing when empty), and an empty line. The host
/// id is not printed.
void printResult(Context& ctx, const std::string& title, const std::string& host_id,
                 std::string_view output, const base::Status& err, base::Duration duration);

/// The duration rounded to the nearest millisecond: "0s", "250ms", "1.5s", "1m2.035s".
[[nodiscard]] std::string compactDuration(base::Duration d);

/// The remote exit status an execution's outcome reports: 0 on success, the status of a remote
/// command that exited non-zero, none when the command did not run to an exit (a dial failure,
/// a deadline).
[[nodiscard]] std::optional<int> exitStatus(const base::Status& err);

/// Registers `run` and `snippet`.
void registerRunCommands(Commands& table);

}  // namespace cv::cli
