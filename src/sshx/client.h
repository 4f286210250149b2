#pragma once
// Client: an authenticated SSH connection that many threads use at once.
//
// libssh lets one thread at a time use a session and all of its channels, and a blocking call on
// one channel services all of them. So each Client runs one I/O thread that owns the session in
// non-blocking mode and waits in an ssh_event over the session socket, a wake-up fd and the pump
// ends of every channel's socketpair. Other threads ask for channels through a command queue and
// get Streams (socketpairs) back:
//
//   auto st = client->DialTcp("db", 5432);           // direct-tcpip through the server
//   auto sess = client->NewSession();                 // exec/shell channel
//   CV_TRY(sess->Exec("uname -a"));
//   std::string out = CV_TRY(sess->stdio().ReadAll());
//   ExitInfo ex = CV_TRY(sess->Wait());
//
// Flow control both ways: bytes leave a Stream only while the channel's send window is open, and
// bytes are taken from libssh (which grows the receive window) only as fast as the Stream's
// reader drains its socket.

#include <libssh/libssh.h>

#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "sshx/stream.h"

namespace cv::sshx {

/// "connection closed": the client was closed or its connection ended.
extern const base::Error ErrClosed;
/// Wrapped by the exit report of a remote command ("Process exited with status %v").
extern const base::Error ErrExitStatus;

/// How a remote command ended.
struct ExitInfo {
  /// The exit status; for a command killed by a signal, 128 + the signal's number as OpenSSH
  /// numbers them (or 128 for an unknown signal).
  int status = 0;
  /// The signal's name without "SIG" ("TERM"), empty when the command exited by itself.
  std::string signal;
  /// The server's message for an exit signal.
  std::string message;
};

/// The exit report for a command that did not succeed: nullopt for status 0 without a signal,
/// otherwise "Process exited with status %v" (plus " from signal %v" and ". Reason: %v" when
/// known), wrapping ErrExitStatus.
[[nodiscard]] std::optional<base::Error> ExitError(const ExitInfo& exit);

namespace internal {
struct ChannelShared;
class Loop;
}  // namespace internal

/// A session channel: environment, pty, shell, exec or subsystem, then its data streams and its
/// exit. Each request waits for the server's answer; requests are made from one thread at a
/// time. Streams may be read and written from other threads.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  [[nodiscard]] base::Status Setenv(const std::string& name, const std::string& value);
  [[nodiscard]] base::Status RequestPty(const std::string& term, int cols, int rows);
  [[nodiscard]] base::Status Shell();
  [[nodiscard]] base::Status Exec(const std::string& command);
  [[nodiscard]] base::Status Subsystem(const std::string& name);

  /// Standard input (Write, CloseWrite) and standard output (Read) of the remote side; with
  /// merged standard error, its bytes arrive here too, in arrival order.
  Stream& stdio() { return stdio_; }
  /// Standard error; not valid when the session merges it into stdio().
  Stream& stderr_stream() { return stderr_; }

  /// Blocks until the channel has closed (all output delivered to the streams' buffers) or
  /// `ctx` is done. ErrClosed (wrapped) when the connection ended first.
  [[nodiscard]] base::Result<ExitInfo> Wait(const base::Context& ctx = base::Context::Background());
  /// Closes the channel; safe at any time.
  void Close();

 private:
  friend class Client;
  Session(std::shared_ptr<internal::Loop> loop, std::shared_ptr<internal::ChannelShared> shared,
          Stream stdio, Stream err);
  [[nodiscard]] base::Status request(int kind, std::string a, std::string b, int x, int y);

  std::shared_ptr<internal::Loop> loop_;
  std::shared_ptr<internal::ChannelShared> shared_;
  Stream stdio_;
  Stream stderr_;
};

/// A port the server listens on for us (remote forwarding). Connections arriving there are
/// handed over by Accept. Close (or destruction) cancels the forwarding.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// The next connection; ErrClosed (wrapped) once the listener or the connection is closed;
  /// the context's error when it is done first.
  [[nodiscard]] base::Result<Stream> Accept(const base::Context& ctx = base::Context::Background());
  /// The port the server bound (useful when 0 was asked for).
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& address() const { return address_; }
  void Close();

 private:
  friend class Client;
  friend class internal::Loop;
  Listener(std::shared_ptr<internal::Loop> loop, std::string address, int port,
           std::shared_ptr<base::Chan<Stream>> incoming);

  std::shared_ptr<internal::Loop> loop_;
  std::string address_;
  int port_;
  std::shared_ptr<base::Chan<Stream>> incoming_;
};

struct SessionOptions {
  /// Deliver standard error into stdio() in arrival order (for collected command output).
  bool merge_stderr = false;
};

class Client {
 public:
  /// Takes an authenticated session (connected and in blocking mode; it is switched to
  /// non-blocking here) and starts its I/O thread. `via` is the client whose stream carries this
  /// session, if any: it is closed after this one.
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> Start(
      ssh_session session, std::string remote_addr, std::unique_ptr<Client> via = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// A TCP connection from the server to host:port (direct-tcpip channel).
  [[nodiscard]] base::Result<Stream> DialTcp(const std::string& host, int port,
                                             const base::Context& ctx = base::Context::Background());
  /// Asks the server to listen on address:port (tcpip-forward; port 0 lets it choose).
  [[nodiscard]] base::Result<std::unique_ptr<Listener>> Listen(
      const std::string& address, int port,
      const base::Context& ctx = base::Context::Background());
  /// Opens a session channel.
  [[nodiscard]] base::Result<Session> NewSession(
      SessionOptions options = {}, const base::Context& ctx = base::Context::Background());

  /// The remote network address as "ip:port" ("0.0.0.0:0" through a jump host).
  [[nodiscard]] const std::string& remote_addr() const { return remote_addr_; }
  /// True once closed or the connection has ended.
  [[nodiscard]] bool Closed() const;
  /// Ends every channel and the connection, then the jump connection it ran over. Idempotent;
  /// callable from any thread (not from inside a stream callback).
  void Close();

 private:
  Client(std::shared_ptr<internal::Loop> loop, std::string remote_addr,
         std::unique_ptr<Client> via);
  std::shared_ptr<internal::Loop> loop_;
  std::string remote_addr_;
  std::unique_ptr<Client> via_;
};

}  // namespace cv::sshx
