#pragma once
// What is done over a connection: an interactive shell on this process's terminal, and one
// command with its output collected.

#include <map>
#include <string>

#include "base/result.h"
#include "sshx/client.h"

namespace cv::sshx {

/// Runs the login shell on the remote host attached to this process's terminal until it ends.
/// When standard input is a terminal it is put into raw mode (restored on every exit) and a pty
/// is requested with the local size and `termType()`; `startup`, when not empty, is sent first as
/// if typed. The remote exit status is not an error.
[[nodiscard]] base::Status Shell(Client& client, const std::string& startup,
                                 const std::map<std::string, std::string>& env);

/// Runs `command`; `*output` receives its standard output and standard error interleaved in
/// arrival order, whatever the outcome. A non-zero exit is the error "Process exited with status
/// %v" (see ExitError). Every wait (the session's opening, the request, the output, the exit)
/// ends when `ctx` does, with its error; the channel is closed then, the connection is not.
[[nodiscard]] base::Status Run(Client& client, const std::string& command, std::string* output,
                               const base::Context& ctx = base::Context::Background());

/// Copies `in_fd` into `remote` until end of input, an error, or `stop_fd` becomes readable; then
/// half-closes `remote` (the server sees end of input). Returns the bytes copied.
[[nodiscard]] base::Result<size_t> copyStdin(int in_fd, Stream& remote, int stop_fd);

/// $TERM, or "xterm-256color" when it is empty or unset.
[[nodiscard]] std::string termType();

/// Whether `err` is a remote command's exit report.
[[nodiscard]] bool asExitError(const base::Error& err);

}  // namespace cv::sshx
