/*
 * Runs a remote command or an interactive shell over a client's connection, moving bytes between
 * the session's streams and the local side. Run gathers the output into a string on the calling
 * thread. Shell splits the work: the caller copies remote output, one helper thread copies remote
 * error output, and another feeds standard input until an eventfd tells it to stop. An object
 * holds the terminal's raw mode, so early returns restore it too.
 */
#include "sshx/session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace cv::sshx {

using base::Errorf;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// Puts a terminal into raw mode and restores its previous mode when destroyed.
class RawMode {
 public:
  // The object is created only once both terminal calls have succeeded, so its destructor has a
  // real saved mode to put back.
  static Result<std::unique_ptr<RawMode>> Enter(int fd) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return base::ErrnoError("tcgetattr", errno);
    termios raw = saved;
    ::cfmakeraw(&raw);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return base::ErrnoError("tcsetattr", errno);
    return std::unique_ptr<RawMode>(new RawMode(fd, saved));
  }
  ~RawMode() { ::tcsetattr(fd_, TCSANOW, &saved_); }
  // A copy would restore the terminal when it died, while the other object still relied on raw
  // mode.
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
};

// Writes everything to a local descriptor (standard output or error).
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // The descriptor may be in non-blocking mode; waiting for room here keeps a full pipe or
      // terminal from counting as a failure.
      if (errno == EAGAIN) {
        pollfd pf{fd, POLLOUT, 0};
        ::poll(&pf, 1, -1);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies a remote stream to a local descriptor until the stream ends.
void copyOut(Stream& from, int to) {
  char buf[32768];
  bool sink_ok = true;
  for (;;) {
    auto n = from.Read(buf);
    if (!n.ok() || *n == 0) return;
    // Keep draining after the local side fails so the remote side is never held up.
    if (sink_ok) sink_ok = writeAll(to, buf, *n);
  }
}

}  // namespace

std::string termType() {
  const char* t = std::getenv("TERM");
  return t != nullptr && *t != '\0' ? t : "xterm-256color";
}

bool asExitError(const base::Error& err) { return base::Is(err, ErrExitStatus); }

Result<size_t> copyStdin(int in_fd, Stream& remote, int stop_fd) {
  size_t total = 0;
  char buf[32768];
  Status result = Ok();
  for (;;) {
    pollfd p[2] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // A negative stop_fd leaves the second entry out of the poll, so then only the input or an
    // error ends the copy.
    int n = ::poll(p, stop_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::ErrnoError("poll", errno);
      break;
    }
    // Checked before the input, so that bytes pending when the stop arrives are left unread for
    // the terminal's next reader.
    if (stop_fd >= 0 && (p[1].revents & POLLIN) != 0) break;
    // Any event leads to the read, not just POLLIN: a closed pipe may report only POLLHUP, and the
    // read then returns 0 and ends the loop.
    if (p[0].revents == 0) continue;
    ssize_t r = ::read(in_fd, buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) {
      result = base::ErrnoError("read", errno);
      break;
    }
    if (r == 0) break;
    if (Status st = remote.Write(std::string_view(buf, static_cast<size_t>(r))); !st.ok()) {
      result = st;
      break;
    }
    total += static_cast<size_t>(r);
  }
  (void)remote.CloseWrite();
  if (!result.ok()) return result.error();
  return total;
}

Status Run(Client& client, const std::string& command, std::string* output,
           const base::Context& ctx) {
  output->clear();
  SessionOptions opts;
  // With both outputs on one stream, a single reader keeps their order and no second thread is
  // needed.
  opts.merge_stderr = true;
  Session sess = CV_TRY(client.NewSession(opts, ctx));
  CV_TRY(sess.Exec(command, ctx));
  (void)sess.stdio().CloseWrite();
  // The input is already half-closed, so a command that reads it, such as cat, finishes instead of
  // leaving this read waiting.
  auto out = sess.stdio().ReadAll(ctx);
  if (out.ok()) *output = std::move(*out);
  ExitInfo exit = CV_TRY(sess.Wait(ctx));
  if (auto err = ExitError(exit)) return *err;
  return Ok();
}

Status Shell(Client& client, const std::string& startup,
             const std::map<std::string, std::string>& env) {
  auto opened = client.NewSession();
  if (!opened.ok()) return base::Wrap(opened.error(), "open session: {}", opened.error());
  Session sess = std::move(*opened);
  for (const auto& [name, value] : env) {
    (void)sess.Setenv(name, value);  // servers accept only some names; a refusal is fine
  }
  std::unique_ptr<RawMode> raw;
  if (::isatty(STDIN_FILENO) == 1) {
    auto r = RawMode::Enter(STDIN_FILENO);
    if (!r.ok()) return base::Wrap(r.error(), "raw mode: {}", r.error());
    raw = std::move(*r);
    winsize ws{};
    int cols = 80, rows = 24;
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      cols = ws.ws_col;
      rows = ws.ws_row;
    }
    if (Status st = sess.RequestPty(termType(), cols, rows); !st.ok()) {
      return base::Wrap(st.error(), "request pty: {}", st.error());
    }
  }
  if (Status st = sess.Shell(); !st.ok()) {
    return base::Wrap(st.error(), "start shell: {}", st.error());
  }
  // Sent before the input thread exists, so nothing typed can get ahead of it.
  if (!startup.empty()) (void)sess.stdio().Write(startup + "\n");

  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) return base::ErrnoError("eventfd", errno);
  std::thread input([&] { (void)copyStdin(STDIN_FILENO, sess.stdio(), stop); });
  std::thread err_out([&] { copyOut(sess.stderr_stream(), STDERR_FILENO); });
  copyOut(sess.stdio(), STDOUT_FILENO);
  // Both output streams are drained before the exit status is collected, while the terminal is
  // still in raw mode.
  err_out.join();
  auto exit = sess.Wait();
  // Input typed after the shell ended is not ours to swallow: stop the copy and give the
  // terminal back before the session goes.
  uint64_t one = 1;
  (void)!::write(stop, &one, sizeof one);
  // The input thread uses the session and the eventfd by reference, so it must finish before
  // either is closed or destroyed.
  input.join();
  ::close(stop);
  raw.reset();
  if (!exit.ok() && !asExitError(exit.error())) return exit.error();
  return Ok();
}

}  // namespace cv::sshx
