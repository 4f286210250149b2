// The connection model against a real sshd: sessions, direct-tcpip streams, remote listeners,
// flow control in both directions and many streams at once on one connection.

#include "sshx/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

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
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 128);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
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
      conns_.emplace_back([c] {
        char buf[65536];
        for (;;) {
          pollfd p{c, POLLIN, 0};
          // Bounded: a test that stops talking for 60 s has failed anyway.
          if (::poll(&p, 1, 60000) <= 0) break;
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(c);
      });
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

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
  // tested there.
  std::unique_ptr<Client> connect() {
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
    EXPECT_EQ(ssh_pki_import_privkey_file(key_.private_path.c_str(), nullptr, nullptr, nullptr,
                                          &key),
              SSH_OK);
    int rc = ssh_userauth_publickey(s, nullptr, key);
    ssh_key_free(key);
    if (rc != SSH_AUTH_SUCCESS) {
      ADD_FAILURE() << "auth: " << ssh_get_error(s) << sshd_.Log();
      ssh_disconnect(s);
      ssh_free(s);
      return nullptr;
    }
    auto c = Client::Start(s, "127.0.0.1:" + std::to_string(port));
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
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                    std::chrono::seconds(10));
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
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                  std::chrono::milliseconds(100));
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
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                  std::chrono::seconds(10));
  auto exit = sess->Wait(ctx);
  cancel();
  ASSERT_FALSE(exit.ok());
  EXPECT_TRUE(base::Is(exit.error(), ErrClosed)) << exit.error().message();
}

}  // namespace
}  // namespace cv::sshx
