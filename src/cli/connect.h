#pragma once
// The vault joined to the SSH layer: connection targets built from host references (following
// jump hosts), the interactive session with its banners, remote execution for the runner and the
// palette, the host key question, and the `connect` and `exec` commands.

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "cli/cli.h"
#include "sshx/dial.h"
#include "store/store.h"

namespace cv::cli {

/// What one remote execution produced: the command's output and its error (none on success).
struct Outcome {
  std::string output;
  base::Status status;
};

/// Runs a command on a host by reference: (cancellation, host reference, command) -> outcome.
/// Called from many threads at once.
using Exec = std::function<Outcome(const base::Context&, const std::string& host,
                                   const std::string& command)>;

/// A target with what it was built from.
struct HostTarget {
  sshx::Target target;
  store::Resolved resolved;
  store::Store store;
};

/// Opens the vault and builds the target for `reference` (Store::Host: id, then label or
/// address).
[[nodiscard]] base::Result<HostTarget> targetFor(Context& ctx, const std::string& reference);

/// The target for `host`, its jump hosts built recursively; fails beyond 8 jump hops (which
/// also ends a loop of jump references). The whole chain shares one secret store.
[[nodiscard]] base::Result<std::pair<sshx::Target, store::Resolved>> buildTarget(
    Context& ctx, const store::Store& store, int depth, const model::Host& host);

/// The interactive session on `reference` with the connecting and closing banners.
[[nodiscard]] base::Status connectByID(Context& ctx, const std::string& reference);

/// The remote execution function: one fresh dial per call; cancelling the context closes the
/// connection and returns the context's error. Its calls, from any number of threads, share one
/// opening of the vault (unlocked once), one secret store (its passphrase asked at most once)
/// and one target per host reference, built at the host's first call; host key and key
/// passphrase questions are put one at a time, each once. So a vault changed after the first
/// call is not seen: make a new function for each command run.
[[nodiscard]] Exec sshExec(Context& ctx);

/// "● title  user@address:port  via jump".
void printConnecting(std::ostream& out, const store::Resolved& resolved);
/// "\n○ title closed after 1m5s\n".
void printDisconnected(std::ostream& out, std::chrono::steady_clock::time_point start,
                       const store::Resolved& resolved);
/// Rounded to whole seconds, halves away from zero: "0s", "42s", "1m5s", "2h0m3s".
[[nodiscard]] std::string roundDuration(std::chrono::nanoseconds d);

/// The command line's answer to an unknown host key: refused at once when standard input is not
/// a terminal, else the question on standard error and a y/N confirmation.
[[nodiscard]] base::Result<bool> confirmHostKey(const sshx::HostKeyPrompt& prompt);

/// Registers connect and exec.
void registerConnectCommands(Commands& table);

}  // namespace cv::cli
