/*
 * Carries tunnel traffic over local sockets, so the tunnel code can run without an SSH server.
 * Dial opens a loopback connection and wraps it in a Far, whose Attach hands both sockets to pump;
 * Forward does the two steps in one. In the other direction Listen creates a channel, Arrive puts
 * one end of a socket pair into it, and Accept takes that end out as a Far, so Listen has to come
 * before Arrive. TestServer plays the target, with one accepting thread and one thread for each
 * connection.
 */
#include "tunnel/fake_transport.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "tunnel/net.h"
#include "tunnel/pump.h"

namespace cv::tunnel::testing {

using base::Errorf;
using base::Fd;
using base::Result;

namespace {

// Stands for a connection that was refused: Forward has already closed the socket and called
// on_done, so Close has nothing left to do.
class EndedLink : public Link {
 public:
  void Close() override {}
};

class FakeFar : public Far {
 public:
  explicit FakeFar(Fd fd) : fd_(std::move(fd)) {}
  Result<std::shared_ptr<Link>> Attach(Fd socket, Hooks hooks) override {
    // Moves the far socket out, so Attach can be used once per object.
    return pump(std::move(socket), std::move(fd_), std::move(hooks));
  }

 private:
  Fd fd_;
};

class FakeListener : public Listener {
 public:
  explicit FakeListener(std::shared_ptr<base::Chan<Fd>> in) : in_(std::move(in)) {}
  Result<std::unique_ptr<Far>> Accept(const base::Context& ctx) override {
    auto fd = in_->Recv(ctx);
    // Checked before the empty result, so that a cancelled wait reports the context's error and
    // not a closed connection.
    if (ctx.Done()) return *ctx.Err();
    if (!fd) return Errorf("connection closed");
    return std::unique_ptr<Far>(new FakeFar(std::move(*fd)));
  }
  void Close() override { in_->Close(); }

 private:
  std::shared_ptr<base::Chan<Fd>> in_;
};

}  // namespace

Result<std::unique_ptr<Far>> FakeTransport::Dial(const std::string& network,
                                                 const std::string& address,
                                                 const base::Context& ctx) {
  {
    // The lock covers only the record and the preset error, not the connect below. Failed dials
    // are recorded as well.
    std::lock_guard lock(mu);
    dialed.push_back(address);
    if (dial_error) return *dial_error;
  }
  if (network != "tcp") return Errorf("unknown network {}", network);
  auto [host, port] = CV_TRY(parseHostPort(address));
  // Tests stay on loopback: anything else is refused as an SSH server would refuse it.
  if (host != "localhost" && host != "::1" && host.rfind("127.", 0) != 0) {
    return Errorf("fake: connect to {} refused", address);
  }
  Fd fd = CV_TRY(dialTcp(host, port, ctx));
  return std::unique_ptr<Far>(new FakeFar(std::move(fd)));
}

Result<std::shared_ptr<Link>> FakeTransport::Forward(const std::string& network,
                                                     const std::string& address, Fd socket,
                                                     Hooks hooks) {
  auto far = Dial(network, address, base::Context::Background());
  if (!far.ok()) {
    // The client's socket is closed before the callback runs, so whoever is told of the end finds
    // the connection gone.
    socket.reset();
    if (hooks.on_done) hooks.on_done();
    return std::shared_ptr<Link>(std::make_shared<EndedLink>());
  }
  return (*far)->Attach(std::move(socket), std::move(hooks));
}

Result<std::unique_ptr<Listener>> FakeTransport::Listen(const std::string& network,
                                                        const std::string& address) {
  std::lock_guard lock(mu);
  listened.push_back(network + " " + address);
  if (listen_error) return *listen_error;
  // Every Listen makes a new channel, and Arrive and DropListener act on the latest one.
  incoming_ = std::make_shared<base::Chan<Fd>>(16);
  return std::unique_ptr<Listener>(new FakeListener(incoming_));
}

Result<Fd> FakeTransport::Arrive() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::ErrnoError("socketpair", errno);
  }
  Fd mine(sv[0]), theirs(sv[1]);
  std::shared_ptr<base::Chan<Fd>> in;
  {
    // Only the pointer is copied under the lock. Sending happens outside it, so a send that waits
    // cannot keep DropListener from closing the channel.
    std::lock_guard lock(mu);
    in = incoming_;
  }
  if (!in || !in->Send(std::move(theirs))) return Errorf("no listener");
  return mine;
}

void FakeTransport::DropListener() {
  std::lock_guard lock(mu);
  // Closing the channel ends a waiting Accept, which then returns "connection closed".
  if (incoming_) incoming_->Close();
}

TestServer::TestServer(Mode mode) : mode_(mode) {
  listen_ = listenTcp("127.0.0.1", 0).value();
  port_ = boundPort(listen_.get());
  accept_ = std::thread([this] {
    for (;;) {
      pollfd p{listen_.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      // The destructor's shutdown of the listening socket wakes the poll and ends the loop here.
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return;
      int c = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] { serve(Fd(c)); });
    }
  });
}

// The accept thread is joined first, so no connection can be added afterwards. Shutting down the
// open ones then wakes their blocked reads. The threads are joined without the lock, because serve
// needs it to finish.
TestServer::~TestServer() {
  ::shutdown(listen_.get(), SHUT_RDWR);
  accept_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void TestServer::serve(Fd c) {
  if (mode_ == kClose) {
    std::lock_guard lock(mu_);
    ::shutdown(c.get(), SHUT_RDWR);
    std::erase(conns_, c.get());
    return;
  }
  std::string got;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(c.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (mode_ == kEcho) {
      if (!sendAll(c.get(), std::string_view(buf, static_cast<size_t>(n)))) break;
    } else {
      got.append(buf, static_cast<size_t>(n));
    }
  }
  // Reached once the client has ended its sending side, so the reply travels over a half-closed
  // connection.
  if (mode_ == kReadAllThenReply) (void)sendAll(c.get(), got);
  std::lock_guard lock(mu_);
  // The number is removed while c is still open. Once closed it could be given to another socket,
  // which the destructor would then shut down.
  std::erase(conns_, c.get());
}

Fd connectLoopback(int port) {
  return dialTcp("127.0.0.1", port, base::Context::Background()).value();
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes: if 4 of 10 go out, the next round sends the other 6.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Blocks for as long as the other side keeps its stream open.
std::string readAll(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace cv::tunnel::testing
