// The connection model against a real sshd: sessions, direct-tcpip streams, remote listeners,
// flow control in both directions and many streams at once on one connection.

#include "sshx/client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "base/file.h"
#include "sshx/client_internal.h"
#include "tests/sshd/harness.h"

namespace cv::sshx {
namespace {

using sshtest::Sshd;
using testing::HasSubstr;

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng() & 0xff);
  return s;
}

// A TCP echo server on 127.0.0.1 for direct-tcpip tests; one thread per connection, all joined
// at destruction.
class EchoServer {
 public:
  EchoServer() {
    fd_ = sshtest::LoopbackListener(128, &port_).release();
    EXPECT_GE(fd_, 0);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~EchoServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { echo(c, stop_); });
    }
  }
  // Full duplex: it keeps reading while its replies wait to be sent. An echo that blocks in
  // send stops reading, and once both directions are full the server in front of it can never
  // drain what it still owes us, nor close the connection after a channel close.
  // It also ends when the server is destroyed: the server in front of it may keep a connection
  // open after a channel close, and the test must not wait for that.
  static void echo(int c, const std::atomic<bool>& stop) {
    std::string pending;
    bool eof = false;
    char buf[65536];
    // Bounded: a test that stops talking for 60 s has failed anyway.
    for (int idle = 0; idle < 600 && !stop;) {
      if (eof && pending.empty()) break;
      short want = static_cast<short>((eof ? 0 : POLLIN) | (pending.empty() ? 0 : POLLOUT));
      pollfd p{c, want, 0};
      int ready = ::poll(&p, 1, 100);
      if (ready < 0) break;
      if (ready == 0) {
        ++idle;
        continue;
      }
      idle = 0;
      if ((p.revents & POLLOUT) != 0) {
        ssize_t w = ::send(c, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno != EAGAIN) break;
        if (w > 0) pending.erase(0, static_cast<size_t>(w));
      }
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !eof) {
        ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) eof = true;
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) pending.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// Two ends of a loopback TCP connection: what a tunnel's accepted connection looks like.
// 127.0.0.1:port, as connect() takes it.
sockaddr_in loopbackAddr(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

std::pair<base::Fd, base::Fd> tcpPair() {
  int port = 0;
  base::Fd lst = sshtest::LoopbackListener(1, &port);
  sockaddr_in sa = loopbackAddr(port);
  base::Fd a(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(a.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  base::Fd b(::accept4(lst.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(a), std::move(b)};
}

int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Writes `data` to `fd` then half-closes it, while reading everything that comes back until end
// of stream; returns what was read.
std::string exchange(int fd, const std::string& data) {
  std::thread writer([fd, &data] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  return got;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = sshtest::GenerateKey(home_.path(), "id");
    ASSERT_TRUE(key.ok()) << key.error().message();
    key_ = *key;
    sshd_.options().authorized_keys = {key_.public_line};
    auto st = sshd_.Start();
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  // A blocking libssh login with the test key; host key checking is Dial's business and is
  // tested there. `socket_fd` receives the connection's socket.
  std::unique_ptr<Client> connect(KeepAlive keepalive = {}, int* socket_fd = nullptr) {
    ssh_session s = ssh_new();
    int port = sshd_.port();
    int zero = 0, one = 1;
    std::string user = sshtest::CurrentUserName();
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &zero);
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &one);
    if (ssh_connect(s) != SSH_OK) {
      ADD_FAILURE() << "connect: " << ssh_get_error(s);
      ssh_free(s);
      return nullptr;
    }
    ssh_key key = nullptr;
    EXPECT_EQ(
        ssh_pki_import_privkey_file(key_.private_path.c_str(), nullptr, nullptr, nullptr, &key),
        SSH_OK);
    int rc = ssh_userauth_publickey(s, nullptr, key);
    ssh_key_free(key);
    if (rc != SSH_AUTH_SUCCESS) {
      ADD_FAILURE() << "auth: " << ssh_get_error(s) << sshd_.Log();
      ssh_disconnect(s);
      ssh_free(s);
      return nullptr;
    }
    if (socket_fd != nullptr) *socket_fd = ssh_get_fd(s);
    auto c = internal::startClient(s, "127.0.0.1:" + std::to_string(port), nullptr, keepalive);
    if (!c.ok()) {
      ADD_FAILURE() << c.error().message();
      return nullptr;
    }
    return std::move(*c);
  }

  sshtest::TestHome home_;
  sshtest::KeyPair key_;
  Sshd sshd_;
};

TEST_F(ClientTest, ExecSeparatesOrMergesStderrAndReportsExit) {
  auto client = connect();
  ASSERT_TRUE(client);

  auto sess = client->NewSession();
  ASSERT_TRUE(sess.ok()) << sess.error().message();
  ASSERT_TRUE(sess->Exec("echo out; echo err >&2; exit 3").ok());
  std::string err_text;
  std::thread err_reader([&] { err_text = sess->stderr_stream().ReadAll().value(); });
  auto out = sess->stdio().ReadAll();
  err_reader.join();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "out\n");
  EXPECT_EQ(err_text, "err\n");
  auto exit = sess->Wait();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_EQ(exit->status, 3);
  auto err = ExitError(*exit);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "Process exited with status 3");
  EXPECT_TRUE(base::Is(*err, ErrExitStatus));

  // Merged: stdout and stderr in the order the command wrote them.
  SessionOptions merged;
  merged.merge_stderr = true;
  auto m = client->NewSession(merged);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->Exec("echo 1; sleep 0.1; echo 2 >&2; sleep 0.1; echo 3").ok());
  auto all = m->stdio().ReadAll();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "1\n2\n3\n");
  auto ok_exit = m->Wait();
  ASSERT_TRUE(ok_exit.ok());
  EXPECT_FALSE(ExitError(*ok_exit).has_value());

  // Killed by a signal.
  auto k = client->NewSession();
  ASSERT_TRUE(k.ok());
  ASSERT_TRUE(k->Exec("kill -TERM $$").ok());
  (void)k->stdio().ReadAll();
  auto killed = k->Wait();
  ASSERT_TRUE(killed.ok()) << killed.error().message();
  EXPECT_EQ(killed->signal, "TERM");
  EXPECT_THAT(ExitError(*killed)->message(), HasSubstr("from signal TERM"));
}

// More than a receive window (1.28 MB) and far more than the pump's buffer go through `cat` and
// back: both directions have to stop and resume without losing or reordering a byte.
TEST_F(ClientTest, CatRoundTripsMegabytesWithFlowControl) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto sess = client->NewSession();
  ASSERT_TRUE(sess.ok());
  ASSERT_TRUE(sess->Exec("cat").ok());
  const std::string data = randomBytes(6 << 20, 7);
  std::thread writer([&] {
    EXPECT_TRUE(sess->stdio().Write(data).ok());
    EXPECT_TRUE(sess->stdio().CloseWrite().ok());
  });
  // Let the writer fill every buffer before anyone reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto back = sess->stdio().ReadAll();
  writer.join();
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), data.size());
  EXPECT_TRUE(*back == data);
  auto exit = sess->Wait();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->status, 0);
}

// 32 direct-tcpip streams through one connection at once, each with its own bytes, written and
// read on their own threads.
// A reader slower than the sender: what the remote side has written but we have not read stays
// bounded (libssh's buffer, ours, the window in flight), it does not grow with time. The remote
// writer's own I/O count (/proc/PID/io, same machine) says how much it has written.
TEST_F(ClientTest, SlowReaderBoundsWhatIsBuffered) {
  auto client = connect();
  ASSERT_TRUE(client);
  for (bool merged : {false, true}) {
    SCOPED_TRACE(merged ? "merged" : "stdout");
    SessionOptions opts;
    opts.merge_stderr = merged;
    auto sess = client->NewSession(opts);
    ASSERT_TRUE(sess.ok());
    // The first line is the writer's PID; then zeros, on standard error when merged.
    std::string cmd = merged ? "echo $$; exec head -c 1000000000 /dev/zero >&2"
                             : "echo $$; exec head -c 1000000000 /dev/zero";
    ASSERT_TRUE(sess->Exec(cmd).ok());
    std::string first;
    char buf[65536];
    while (first.find('\n') == std::string::npos) {
      auto n = sess->stdio().Read(std::span<char>(buf, 1));
      ASSERT_TRUE(n.ok());
      ASSERT_EQ(*n, 1u);
      first += buf[0];
    }
    const std::string io = "/proc/" + std::to_string(std::stoi(first)) + "/io";
    auto writtenByRemote = [&]() -> uint64_t {
      auto text = base::ReadFile(io);
      if (!text.ok()) return 0;
      size_t at = text->find("wchar: ");
      return at == std::string::npos ? 0 : std::stoull(text->substr(at + 7));
    };
    uint64_t read = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      auto n = sess->stdio().Read(buf);
      ASSERT_TRUE(n.ok());
      ASSERT_GT(*n, 0u);
      read += *n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    uint64_t written = writtenByRemote();
    EXPECT_GT(read, 1u << 20);
    EXPECT_GT(written, read);
    EXPECT_LT(written - std::min(written, read), 16u << 20)
        << "written " << written << ", read " << read;
    sess->Close();
  }
}

TEST_F(ClientTest, ThirtyTwoConcurrentStreamsKeepTheirBytes) {
  EchoServer echo;
  auto client = connect();
  ASSERT_TRUE(client);
  constexpr int kStreams = 32;
  constexpr size_t kBytes = 512 * 1024;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      auto st = client->DialTcp("127.0.0.1", echo.port());
      if (!st.ok()) {
        ADD_FAILURE() << st.error().message();
        return;
      }
      const std::string data = randomBytes(kBytes, static_cast<uint32_t>(100 + i));
      std::thread w([&] {
        EXPECT_TRUE(st->Write(data).ok());
        EXPECT_TRUE(st->CloseWrite().ok());
      });
      auto back = st->ReadAll();
      w.join();
      if (back.ok() && *back == data) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kStreams);
}

TEST_F(ClientTest, DialTcpRefusedAndRemoteListenerHandsOverConnections) {
  auto client = connect();
  ASSERT_TRUE(client);
  // Nothing listens on port 1.
  auto refused = client->DialTcp("127.0.0.1", 1);
  EXPECT_FALSE(refused.ok());

  // A port the server will listen on for us.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(probe);
  int port = ntohs(sa.sin_port);

  auto listener = client->Listen("127.0.0.1", port);
  ASSERT_TRUE(listener.ok()) << listener.error().message() << sshd_.Log();
  EXPECT_EQ((*listener)->port(), port);

  for (int round = 0; round < 2; ++round) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    Stream outside(c);
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto inside = (*listener)->Accept(ctx);
    cancel();
    ASSERT_TRUE(inside.ok()) << inside.error().message();
    ASSERT_TRUE(outside.Write("ping").ok());
    ASSERT_TRUE(outside.CloseWrite().ok());
    auto got = inside->ReadAll();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "ping");
    ASSERT_TRUE(inside->Write("pong").ok());
    inside->Close();
    auto reply = outside.ReadAll();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, "pong");
  }

  // Accept honours its context.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto none = (*listener)->Accept(ctx);
  cancel();
  EXPECT_FALSE(none.ok());
  (*listener)->Close();
  EXPECT_FALSE((*listener)->Accept().ok());
}

TEST_F(ClientTest, CloseEndsStreamsSessionsAndLaterCalls) {
  EchoServer echo;
  auto client = connect();
  ASSERT_TRUE(client);
  auto sess = client->NewSession();
  ASSERT_TRUE(sess.ok());
  ASSERT_TRUE(sess->Exec("sleep 30").ok());
  auto st = client->DialTcp("127.0.0.1", echo.port());
  ASSERT_TRUE(st.ok());

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client->Close();
  });
  auto r = st->ReadAll();  // blocked until the connection goes
  closer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
  auto exit = sess->Wait();
  ASSERT_FALSE(exit.ok());
  EXPECT_TRUE(base::Is(exit.error(), ErrClosed));
  EXPECT_TRUE(client->Closed());
  auto later = client->DialTcp("127.0.0.1", echo.port());
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(base::Is(later.error(), ErrClosed));
}

TEST_F(ClientTest, ServerGoingAwayEndsTheConnection) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto sess = client->NewSession();
  ASSERT_TRUE(sess.ok());
  ASSERT_TRUE(sess->Exec("sleep 30").ok());
  // Kill the per-connection sshd process: its children die with the connection.
  auto killer = client->NewSession();
  ASSERT_TRUE(killer.ok());
  ASSERT_TRUE(killer->Exec("kill -KILL $PPID").ok());
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto exit = sess->Wait(ctx);
  cancel();
  ASSERT_FALSE(exit.ok());
  EXPECT_TRUE(base::Is(exit.error(), ErrClosed)) << exit.error().message();
}

// Every operation meeting a connection that has ended names itself and wraps ErrClosed, both
// when the loop already knows (the client was closed) and when the operation's own libssh call is
// the first to find out: the server's connection process is stopped so that nothing arrives,
// and our side of the socket is shut for writing, so the request's packet fails to go out while
// the loop still sees a healthy connection.
TEST_F(ClientTest, OperationsOnAnEndedConnectionNameThemselvesAndWrapErrClosed) {
  using Op = std::function<base::Status(Client&, Session&)>;
  auto status = [](const auto& r) { return r.ok() ? base::Ok() : base::Status(r.error()); };
  struct Case {
    std::string prefix;
    Op op;
    // A window change expects no answer: its lost packet goes unnoticed until the loop finds
    // the connection gone, so only a closed client refuses it.
    bool answered = true;
  };
  const std::vector<Case> cases = {
      {"open session channel: ", [&](Client& c, Session&) { return status(c.NewSession()); }},
      {"open direct-tcpip channel to 127.0.0.1:1: ",
       [&](Client& c, Session&) { return status(c.DialTcp("127.0.0.1", 1)); }},
      {"open direct-tcpip channel to [::1]:1: ",
       [&](Client& c, Session&) { return status(c.OpenTcp("::1", 1)); }},
      {"open direct-tcpip channel to 127.0.0.1:1: ",
       [&](Client& c, Session&) {
         auto [near, far] = tcpPair();
         return status(c.DialTcpSplice(std::move(far), "127.0.0.1", 1, SpliceHooks{}));
       }},
      {"tcpip-forward 127.0.0.1:0: ",
       [&](Client& c, Session&) { return status(c.Listen("127.0.0.1", 0)); }},
      {"env request LANG: ", [](Client&, Session& s) { return s.Setenv("LANG", "C"); }},
      {"pty request: ", [](Client&, Session& s) { return s.RequestPty("xterm", 80, 24); }},
      {"shell request: ", [](Client&, Session& s) { return s.Shell(); }},
      {"exec request: ", [](Client&, Session& s) { return s.Exec("true"); }},
      {"subsystem request sftp: ", [](Client&, Session& s) { return s.Subsystem("sftp"); }},
      {"window-change request: ", [](Client&, Session& s) { return s.WindowChange(80, 24); },
       false},
  };
  for (bool unnoticed : {true, false}) {
    for (const Case& k : cases) {
      if (unnoticed && !k.answered) continue;
      SCOPED_TRACE(k.prefix + (unnoticed ? " (not yet noticed)" : " (closed)"));
      int fd = -1;
      auto client = connect({}, &fd);
      ASSERT_TRUE(client);
      auto sess = client->NewSession();
      ASSERT_TRUE(sess.ok()) << sess.error().message();
      pid_t server = 0;
      if (unnoticed) {
        auto probe = client->NewSession();
        ASSERT_TRUE(probe.ok());
        ASSERT_TRUE(probe->Exec("echo $PPID").ok());
        auto out = probe->stdio().ReadAll();
        ASSERT_TRUE(out.ok());
        server = static_cast<pid_t>(std::stoi(*out));
        ASSERT_TRUE(probe->Wait().ok());
        ASSERT_EQ(::kill(server, SIGSTOP), 0);
        ASSERT_TRUE(eventually([&] {
          std::string stat = sshtest::ReadFile("/proc/" + std::to_string(server) + "/stat");
          auto paren = stat.rfind(')');
          return paren != std::string::npos && stat.compare(paren + 1, 3, " T ") == 0;
        }));
        ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
      } else {
        client->Close();
      }
      base::Status st = k.op(*client, *sess);
      if (server != 0) ::kill(server, SIGCONT);  // it reads the end of the stream and exits
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(base::Is(st.error(), ErrClosed)) << st.error().message();
      EXPECT_EQ(st.error().message().rfind(k.prefix, 0), 0u) << st.error().message();
    }
  }
}

TEST_F(ClientTest, SplicesCarryBytesBothWaysHalfCloseAndEndOnce) {
  EchoServer echo;
  auto client = connect();
  ASSERT_TRUE(client);
  const int fds_before = openFds();
  // Several at once on one connection, each with its own payload.
  constexpr int kSplices = 4;
  struct One {
    base::Fd local;
    std::atomic<uint64_t> to{0}, from{0};
    std::atomic<int> done{0};
    std::unique_ptr<Splice> splice;
    std::string sent, got;
  };
  std::vector<One> ones(kSplices);
  for (int i = 0; i < kSplices; ++i) {
    One& o = ones[i];
    auto [local, far] = tcpPair();
    o.local = std::move(local);
    SpliceHooks hooks;
    hooks.to_socket = &o.to;
    hooks.from_socket = &o.from;
    hooks.on_done = [&o] { o.done.fetch_add(1); };
    auto sp = client->DialTcpSplice(std::move(far), "127.0.0.1", echo.port(), std::move(hooks));
    ASSERT_TRUE(sp.ok()) << sp.error().message();
    o.splice = std::move(*sp);
    o.sent = randomBytes((3u << 20) + static_cast<size_t>(i) * 7919, static_cast<uint32_t>(i));
  }
  std::vector<std::thread> threads;
  for (auto& o : ones) {
    threads.emplace_back([&o] { o.got = exchange(o.local.get(), o.sent); });
  }
  for (auto& t : threads) t.join();
  for (auto& o : ones) {
    // The echo server answers only up to our end of stream and then closes: everything came
    // back, and our end of stream came after it.
    EXPECT_EQ(o.got.size(), o.sent.size());
    EXPECT_TRUE(o.got == o.sent);
    EXPECT_TRUE(eventually([&] { return o.done.load() == 1; }));
    EXPECT_EQ(o.from.load(), o.sent.size());
    EXPECT_EQ(o.to.load(), o.got.size());
    o.splice->Close();  // after the end: nothing happens
    o.local.reset();
  }
  EXPECT_TRUE(eventually([&] { return openFds() == fds_before; })) << openFds();
  client->Close();
  for (auto& o : ones) EXPECT_EQ(o.done.load(), 1);
}

TEST_F(ClientTest, SpliceCloseInFlightAndConnectionEndFireOnDoneOnce) {
  EchoServer echo;
  auto client = connect();
  ASSERT_TRUE(client);
  const int fds_before = openFds();

  // Close() while bytes are moving both ways.
  auto [local, far] = tcpPair();
  std::atomic<int> done{0};
  std::atomic<uint64_t> to{0};
  SpliceHooks hooks;
  hooks.to_socket = &to;
  hooks.on_done = [&done] { done.fetch_add(1); };
  auto sp = client->DialTcpSplice(std::move(far), "127.0.0.1", echo.port(), std::move(hooks));
  ASSERT_TRUE(sp.ok()) << sp.error().message();
  std::atomic<bool> stop{false};
  std::thread writer([&, fd = local.get()] {
    std::string chunk(65536, 'x');
    while (!stop) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN) {
        break;
      }
    }
  });
  ASSERT_TRUE(eventually([&] { return to.load() > (1u << 20); }));
  (*sp)->Close();
  (*sp)->Close();
  ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
  // Our side sees the end: reads drain to end of stream (or a reset).
  char buf[65536];
  for (int i = 0; i < 10000; ++i) {
    pollfd p{local.get(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    if (::read(local.get(), buf, sizeof buf) <= 0) break;
  }
  stop = true;
  writer.join();
  local.reset();

  // A channel that cannot be opened: an error, the socket closed, no on_done.
  auto [l2, f2] = tcpPair();
  std::atomic<int> done2{0};
  SpliceHooks h2;
  h2.on_done = [&done2] { done2.fetch_add(1); };
  auto refused = client->DialTcpSplice(std::move(f2), "127.0.0.1", 1, std::move(h2));
  EXPECT_FALSE(refused.ok());
  char c;
  pollfd p{l2.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_EQ(::read(l2.get(), &c, 1), 0);  // the far end was closed
  l2.reset();

  EXPECT_TRUE(eventually([&] { return openFds() == fds_before; })) << openFds();

  // The connection ending ends a live splice, and says so to its watchers.
  auto [l3, f3] = tcpPair();
  std::atomic<int> done3{0};
  SpliceHooks h3;
  h3.on_done = [&done3] { done3.fetch_add(1); };
  auto sp3 = client->DialTcpSplice(std::move(f3), "127.0.0.1", echo.port(), std::move(h3));
  ASSERT_TRUE(sp3.ok()) << sp3.error().message();
  std::atomic<int> closed_calls{0};
  client->OnClosed([&](const base::Error& why) {
    EXPECT_TRUE(base::Is(why, ErrClosed));
    closed_calls.fetch_add(1);
  });
  std::thread closer1([&] { client->Close(); });
  std::thread closer2([&] { client->Close(); });
  closer1.join();
  closer2.join();
  EXPECT_EQ(done3.load(), 1);
  EXPECT_EQ(done2.load(), 0);
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(closed_calls.load(), 1);
  base::Error why = client->WaitClosed();
  EXPECT_TRUE(base::Is(why, ErrClosed)) << why.message();
  int late = 0;
  client->OnClosed([&](const base::Error&) { ++late; });
  EXPECT_EQ(late, 1);
  auto after = client->DialTcpSplice(tcpPair().second, "127.0.0.1", echo.port(), {});
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(base::Is(after.error(), ErrClosed));
  l3.reset();
  // Less the connection's own socket; the echo server may take a moment to drop its ends.
  EXPECT_TRUE(eventually([&] { return openFds() == fds_before - 1; })) << openFds();
}

// StartTcpSplice answers before the server does: every outcome, including a refusal and a
// Close() before the answer, reaches the caller as the socket closing and on_done firing once,
// and the connection goes on.
TEST_F(ClientTest, StartedSplicesEndThroughOnDone) {
  EchoServer echo;
  auto client = connect();
  ASSERT_TRUE(client);
  const int fds_before = openFds();
  struct Case {
    const char* name;
    int port;
    bool close_at_once;
    std::string want;  // what comes back for "ping" and our end of stream
  };
  const std::vector<Case> cases = {
      {"echo", echo.port(), false, "ping"},
      {"refused", 1, false, ""},
      {"closed before the answer", echo.port(), true, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [local, far] = tcpPair();
    std::atomic<int> done{0};
    std::atomic<uint64_t> to{0}, from{0};
    SpliceHooks hooks{.to_socket = &to, .from_socket = &from, .on_done = [&done] { ++done; }};
    auto sp = client->StartTcpSplice(std::move(far), "127.0.0.1", tc.port, std::move(hooks));
    ASSERT_TRUE(sp.ok()) << sp.error().message();
    if (tc.close_at_once) (*sp)->Close();
    EXPECT_EQ(exchange(local.get(), "ping"), tc.want);
    EXPECT_TRUE(eventually([&] { return done.load() == 1; }));
    EXPECT_EQ(to.load(), tc.want.size());
    local.reset();
  }
  EXPECT_TRUE(eventually([&] { return openFds() == fds_before; })) << openFds();
  EXPECT_TRUE(client->NewSession().ok());
  client->Close();
  auto after = client->StartTcpSplice(tcpPair().second, "127.0.0.1", echo.port(), {});
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(base::Is(after.error(), ErrClosed));
}

// A server that never answers an open (its connect hangs: the destination's accept queue is
// full, so loopback drops the SYN): Close() still ends the splice at once, and the connection
// goes on. A tunnel stopping waits for exactly this.
TEST_F(ClientTest, CloseEndsASpliceWhoseOpenIsUnanswered) {
  int port = 0;
  base::Fd full = sshtest::LoopbackListener(0, &port);
  ASSERT_TRUE(full.valid());
  sockaddr_in sa = loopbackAddr(port);
  std::vector<base::Fd> queued;
  for (int i = 0; i < 3; ++i) {
    queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(queued.back().get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  auto client = connect();
  ASSERT_TRUE(client);
  auto [local, far] = tcpPair();
  std::atomic<int> done{0};
  SpliceHooks hooks{.on_done = [&done] { ++done; }};
  auto sp =
      client->StartTcpSplice(std::move(far), "127.0.0.1", ntohs(sa.sin_port), std::move(hooks));
  ASSERT_TRUE(sp.ok()) << sp.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(done.load(), 0) << "the open was answered: the premise of this test does not hold";
  (*sp)->Close();
  EXPECT_TRUE(eventually([&] { return done.load() == 1; }, std::chrono::seconds(3)));
  char c;
  pollfd p{local.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  EXPECT_LE(::read(local.get(), &c, 1), 0);  // the far end was closed
  EXPECT_TRUE(client->NewSession().ok());
}

TEST_F(ClientTest, IncomingConnectionsAttachToSocketsOrCloseWhenDropped) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto listener = client->Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  const int port = (*listener)->port();
  ASSERT_GT(port, 0);
  sockaddr_in sa = loopbackAddr(port);
  auto dialIn = [&] {
    base::Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return c;
  };
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));

  // Attached: the outside client's bytes reach our socket and back.
  base::Fd outside = dialIn();
  // Sent before anyone attached: held, not lost.
  ASSERT_EQ(::send(outside.get(), "early", 5, MSG_NOSIGNAL), 5);
  auto in = (*listener)->AcceptIncoming(ctx);
  ASSERT_TRUE(in.ok()) << in.error().message();
  EXPECT_EQ(in->origin_address(), "127.0.0.1");
  EXPECT_GT(in->origin_port(), 0);
  auto [mine, far] = tcpPair();
  std::atomic<int> done{0};
  std::atomic<uint64_t> to{0}, from{0};
  SpliceHooks hooks;
  hooks.to_socket = &to;
  hooks.from_socket = &from;
  hooks.on_done = [&done] { done.fetch_add(1); };
  auto sp = in->Attach(std::move(far), std::move(hooks));
  ASSERT_TRUE(sp.ok()) << sp.error().message();
  EXPECT_FALSE(in->Attach(tcpPair().second, {}).ok());  // taken already
  std::string payload = randomBytes(1 << 20, 7);
  std::string reply = randomBytes(1 << 19, 8);
  std::string at_outside;
  std::thread t([&] { at_outside = exchange(outside.get(), payload); });
  std::string at_mine = exchange(mine.get(), reply);
  t.join();
  EXPECT_EQ(at_mine.size(), payload.size() + 5);
  EXPECT_TRUE(at_mine == "early" + payload);
  EXPECT_TRUE(at_outside == reply);
  EXPECT_TRUE(eventually([&] { return done.load() == 1; }));
  EXPECT_EQ(to.load(), payload.size() + 5);
  EXPECT_EQ(from.load(), reply.size());

  // Dropped unattached: the outside client sees its connection end.
  base::Fd second = dialIn();
  {
    auto dropped = (*listener)->AcceptIncoming(ctx);
    ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  }
  char c;
  pollfd p{second.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_LE(::read(second.get(), &c, 1), 0);
  cancel();
}

// What a SOCKS server needs: a channel opened before anything moves, so its own reply goes out
// on the socket first, and the destination's greeting (sent at once) is held, not lost.
TEST_F(ClientTest, OpenTcpHoldsTheDestinationsBytesUntilAttached) {
  auto client = connect();
  ASSERT_TRUE(client);
  int port = 0;
  base::Fd lst = sshtest::LoopbackListener(4, &port);
  ASSERT_TRUE(lst.valid());
  auto acceptOne = [&] {
    pollfd p{lst.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    return base::Fd(::accept4(lst.get(), nullptr, nullptr, SOCK_CLOEXEC));
  };

  auto in = client->OpenTcp("127.0.0.1", port);
  ASSERT_TRUE(in.ok()) << in.error().message();
  EXPECT_EQ(in->origin_address(), "127.0.0.1");
  EXPECT_EQ(in->origin_port(), port);
  base::Fd dest = acceptOne();
  ASSERT_TRUE(dest.valid());
  ASSERT_EQ(::send(dest.get(), "greeting", 8, MSG_NOSIGNAL), 8);
  // Nothing can observe the greeting inside libssh; give it time to get there before Attach.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto [mine, far] = tcpPair();
  ASSERT_EQ(::send(far.get(), "reply:", 6, MSG_NOSIGNAL), 6);
  std::atomic<int> done{0};
  SpliceHooks hooks;
  hooks.on_done = [&done] { done.fetch_add(1); };
  auto sp = in->Attach(std::move(far), std::move(hooks));
  ASSERT_TRUE(sp.ok()) << sp.error().message();
  std::string at_dest;
  std::thread t([&] { at_dest = exchange(dest.get(), "more"); });
  std::string at_mine = exchange(mine.get(), "answer");
  t.join();
  EXPECT_EQ(at_mine, "reply:greetingmore");
  EXPECT_EQ(at_dest, "answer");
  EXPECT_TRUE(eventually([&] { return done.load() == 1; }));

  // Dropped unattached: the destination sees its connection end.
  {
    auto dropped = client->OpenTcp("127.0.0.1", port);
    ASSERT_TRUE(dropped.ok()) << dropped.error().message();
    dest = acceptOne();
    ASSERT_TRUE(dest.valid());
  }
  char c;
  pollfd p{dest.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_LE(::read(dest.get(), &c, 1), 0);

  // Refused by the server: an error, nothing handed over.
  lst.reset();
  auto refused = client->OpenTcp("127.0.0.1", port);
  EXPECT_FALSE(refused.ok());
}

TEST_F(ClientTest, WindowChangeReachesTheRemoteTerminal) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto sess = client->NewSession();
  ASSERT_TRUE(sess.ok());
  ASSERT_TRUE(sess->RequestPty("xterm", 80, 24).ok());
  ASSERT_TRUE(sess->Exec("read x; stty size").ok());
  ASSERT_TRUE(sess->WindowChange(132, 43).ok());
  // The request goes before this line on the same channel, so the size is set when it is read.
  ASSERT_TRUE(sess->stdio().Write("go\n").ok());
  auto out = sess->stdio().ReadAll();
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(*out, HasSubstr("43 132"));
}

TEST_F(ClientTest, KeepAliveKeepsAnIdleConnectionAndEndsASilentOne) {
  auto client = connect(KeepAlive{1, 1});
  ASSERT_TRUE(client);
  // Idle for three probe intervals: every probe is answered.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(3500));
  base::Error early = client->WaitClosed(ctx);
  cancel();
  EXPECT_TRUE(base::Is(early, base::ErrDeadlineExceeded)) << early.message();
  EXPECT_FALSE(client->Closed());

  // Freeze the server process of this connection: it stops answering.
  auto sess = client->NewSession();
  ASSERT_TRUE(sess.ok());
  ASSERT_TRUE(sess->Exec("echo $PPID").ok());
  auto pid_text = sess->stdio().ReadAll();
  ASSERT_TRUE(pid_text.ok());
  pid_t pid = std::stoi(*pid_text);
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto [ctx2, cancel2] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
  base::Error why = client->WaitClosed(ctx2);
  cancel2();
  ::kill(pid, SIGKILL);
  ::kill(pid, SIGCONT);
  EXPECT_TRUE(base::Is(why, ErrClosed)) << why.message();
  EXPECT_THAT(why.message(), HasSubstr("keepalive"));
}

// ---- Connections sharing I/O threads ----

int threadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Enough connections that some share an I/O thread whatever the machine's core count.
size_t sharingCount() { return 2 * std::max(2u, std::thread::hardware_concurrency()) + 1; }

TEST_F(ClientTest, ManyConnectionsShareAFewIoThreads) {
  // Counted once the first connection is up: it starts the shared I/O threads (and whatever the
  // runtime starts with a process's first threads, such as ThreadSanitizer's own).
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(connect());
  ASSERT_TRUE(clients.back());
  const int before = threadCount();
  while (clients.size() < sharingCount()) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back());
  }
  // All at once: every connection has its own session in flight while the others do.
  std::vector<Session> sessions;
  for (size_t i = 0; i < clients.size(); ++i) {
    auto sess = clients[i]->NewSession();
    ASSERT_TRUE(sess.ok()) << sess.error().message();
    ASSERT_TRUE(sess->Exec("sleep 0.3; echo " + std::to_string(i)).ok());
    sessions.push_back(std::move(*sess));
  }
  // A thread per connection would add one for each of these; at most one lazy runtime thread.
  EXPECT_LE(threadCount() - before, 1) << threadCount();
  for (size_t i = 0; i < sessions.size(); ++i) {
    auto out = sessions[i].stdio().ReadAll();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, std::to_string(i) + "\n");
    auto exit = sessions[i].Wait();
    ASSERT_TRUE(exit.ok()) << exit.error().message();
  }
}

TEST_F(ClientTest, CallbacksOnIoThreadsMayCloseAndDropConnections) {
  // A chain: each connection's end closes the next from its OnClosed callback, which holds the
  // next one's last reference, so it is also destroyed on an I/O thread; with more connections
  // than I/O threads, some of those are neighbours on the same thread.
  const size_t n = sharingCount();
  std::vector<std::shared_ptr<Client>> owned;
  std::vector<std::weak_ptr<Client>> weak;
  std::atomic<int> closed{0};
  for (size_t i = 0; i < n; ++i) {
    std::shared_ptr<Client> c = connect();
    ASSERT_TRUE(c);
    weak.push_back(c);
    c->OnClosed([&closed](const base::Error& why) {
      EXPECT_TRUE(base::Is(why, ErrClosed));
      closed.fetch_add(1);
    });
    owned.push_back(std::move(c));
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    owned[i]->OnClosed([nxt = owned[i + 1]](const base::Error&) mutable {
      nxt->Close();
      nxt.reset();
    });
  }
  std::shared_ptr<Client> first = owned[0];
  owned.clear();
  // The last one closes itself from a splice's on_done, and the first one's splice end.
  {
    auto last = weak[n - 1].lock();
    EchoServer echo;
    auto [local, far] = tcpPair();
    std::atomic<int> done{0};
    SpliceHooks hooks;
    Client* self = last.get();
    hooks.on_done = [self, &done] {
      self->Close();
      done.fetch_add(1);
    };
    auto sp = last->DialTcpSplice(std::move(far), "127.0.0.1", echo.port(), std::move(hooks));
    ASSERT_TRUE(sp.ok()) << sp.error().message();
    local.reset();  // the splice ends, and with it the connection
    ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    base::Error why = last->WaitClosed(ctx);
    cancel();
    EXPECT_TRUE(base::Is(why, ErrClosed)) << why.message();
    EXPECT_TRUE(last->Closed());
    EXPECT_FALSE(last->NewSession().ok());
  }
  // Now the rest of the chain, started from this thread: only the first is still ours.
  first->Close();
  EXPECT_TRUE(eventually([&] { return closed.load() == static_cast<int>(n); }))
      << closed.load() << " of " << n;
  first.reset();
  EXPECT_TRUE(eventually([&] {
    for (auto& w : weak) {
      if (!w.expired()) return false;
    }
    return true;
  }));
}

TEST_F(ClientTest, ADyingOrStalledConnectionLeavesItsNeighboursAlone) {
  const size_t n = sharingCount();
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < n; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back());
  }
  // Connection 0 loses its server; connection 1 has a flood of output nobody reads (its window
  // fills and it waits); every other one moves a megabyte both ways meanwhile.
  auto victim = clients[0]->NewSession();
  ASSERT_TRUE(victim.ok());
  ASSERT_TRUE(victim->Exec("sleep 1; kill -KILL $PPID").ok());
  auto flood = clients[1]->NewSession();
  ASSERT_TRUE(flood.ok());
  ASSERT_TRUE(flood->Exec("cat /dev/zero").ok());
  std::vector<std::thread> threads;
  std::vector<std::string> got(n);
  const std::string payload = randomBytes(1 << 20, 7);
  std::vector<Session> cats;
  for (size_t i = 2; i < n; ++i) {
    auto sess = clients[i]->NewSession();
    ASSERT_TRUE(sess.ok());
    ASSERT_TRUE(sess->Exec("cat").ok());
    cats.push_back(std::move(*sess));
  }
  for (size_t i = 0; i < cats.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = exchange(cats[i].stdio().fd(), payload); });
  }
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
  base::Error why = clients[0]->WaitClosed(ctx);
  cancel();
  EXPECT_TRUE(base::Is(why, ErrClosed)) << why.message();
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < cats.size(); ++i) {
    EXPECT_TRUE(got[i] == payload) << i << ": " << got[i].size() << " bytes";
    auto exit = cats[i].Wait();
    ASSERT_TRUE(exit.ok()) << exit.error().message();
    EXPECT_EQ(exit->status, 0);
  }
  for (size_t i = 1; i < n; ++i) EXPECT_FALSE(clients[i]->Closed()) << i;
  // The flood was held back, not lost: it is still there to read.
  char buf[4096];
  EXPECT_EQ(::read(flood->stdio().fd(), buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
}

}  // namespace
}  // namespace cv::sshx
