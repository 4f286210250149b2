/*
 * Runs tunnels over loopback sockets with a fake transport as the far side, and checks address
 * formatting, start-up failures, forwarding, counters and shutdown. A typical test starts a
 * tunnel, connects to its port as a client and compares what comes back. Connections end on other
 * threads, so tests poll Stats() or Err() before asserting on values that depend on that. Test
 * servers are declared before the tunnels that forward to them, so each tunnel is destroyed, and
 * thereby stopped, while its server still exists.
 */
#include "tunnel/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "tunnel/fake_transport.h"
#include "tunnel/net.h"

namespace cv::tunnel {
namespace {

using testing::FakeTransport;
using testing::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Polls `pred` for up to five seconds.
template <typename F>
bool eventually(F pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

std::unique_ptr<Tunnel> startOrDie(std::shared_ptr<Transport> t, Spec spec) {
  auto tun = Start(std::move(t), std::move(spec));
  // ASSERT_TRUE would not compile here, because it returns without a value. The error is read only
  // on failure, since a successful result holds none.
  EXPECT_TRUE(tun.ok()) << (tun.ok() ? "" : tun.error().message());
  return std::move(tun).value();
}

// LocalPort 0 lets the system pick a free port, so tests cannot collide; port() then tells which
// one it was.
Spec localTo(int port) {
  return Spec{.Kind = "local", .LocalPort = 0, .RemoteHost = "127.0.0.1", .RemotePort = port};
}

TEST(SpecTest, DescribeAndAddresses) {
  struct Case {
    Spec spec;
    std::string describe, local, remote;
  } cases[] = {
      {{.Kind = "local", .LocalPort = 5433, .RemoteHost = "localhost", .RemotePort = 5432},
       "127.0.0.1:5433 → localhost:5432", "127.0.0.1:5433", "localhost:5432"},
      {{.Kind = "remote", .LocalPort = 8080, .RemoteHost = "127.0.0.1", .RemotePort = 3000},
       "remote :8080 → 127.0.0.1:3000", "127.0.0.1:8080", "127.0.0.1:3000"},
      {{.Kind = "dynamic", .LocalPort = 1080, .BindAddr = "::1"},
       "socks5 [::1]:1080", "[::1]:1080", ":0"},
      // IPv6 destinations in brackets, other kinds described as local.
      {{.Kind = "LOCAL", .LocalPort = 1, .RemoteHost = "fe80::1", .RemotePort = 22,
        .BindAddr = "0.0.0.0"},
       "0.0.0.0:1 → [fe80::1]:22", "0.0.0.0:1", "[fe80::1]:22"},
      {{.Kind = "remote", .LocalPort = 9, .RemoteHost = "::1", .RemotePort = 7},
       "remote :9 → [::1]:7", "127.0.0.1:9", "[::1]:7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.spec.Describe(), c.describe);
    EXPECT_EQ(c.spec.localAddr(), c.local);
    EXPECT_EQ(c.spec.remoteAddr(), c.remote);
  }
}

TEST(StartTest, Failures) {
  auto fake = std::make_shared<FakeTransport>();
  auto bad = Start(fake, Spec{.Kind = "LOCAL", .LocalPort = 0});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown tunnel kind \"LOCAL\"");

  // Stays open until the test ends, so the bind inside Start finds the port taken.
  auto busy = listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(busy.ok());
  auto in_use = Start(fake, Spec{.Kind = "local", .LocalPort = boundPort(busy->get())});
  ASSERT_FALSE(in_use.ok());
  EXPECT_THAT(in_use.error().message(), StartsWith("listen: "));
  EXPECT_THAT(in_use.error().message(), HasSubstr("in use"));

  fake->listen_error = base::Errorf("tcpip-forward refused");
  auto refused = Start(fake, Spec{.Kind = "remote", .LocalPort = 8080});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "listen: tcpip-forward refused");
  // Just one entry: the first Start failed on its kind and the second on a local socket, so
  // neither reached the transport's Listen.
  EXPECT_THAT(fake->listened, ::testing::ElementsAre("tcp :8080"));
  EXPECT_TRUE(fake->dialed.empty());
}

TEST(StartTest, ListensOnlyOnTheBindAddress) {
  auto tun = startOrDie(std::make_shared<FakeTransport>(), localTo(1));
  // 127.0.0.2 is loopback too, but the listener is bound to 127.0.0.1 alone.
  auto other = dialTcp("127.0.0.2", tun->port(), base::Context::Background());
  EXPECT_FALSE(other.ok());
  // The connect succeeds as soon as the listening socket takes it, whatever becomes of the forward
  // to port 1.
  EXPECT_TRUE(dialTcp("127.0.0.1", tun->port(), base::Context::Background()).ok());

  // Calls Start directly, because startOrDie would turn a permitted failure into a test failure.
  auto v6 = Start(std::make_shared<FakeTransport>(),
                  Spec{.Kind = "dynamic", .LocalPort = 0, .BindAddr = "::1"});
  if (v6.ok()) {  // hosts without IPv6 loopback cannot bind [::1] at all
    EXPECT_TRUE(dialTcp("::1", (*v6)->port(), base::Context::Background()).ok());
    EXPECT_FALSE(dialTcp("127.0.0.1", (*v6)->port(), base::Context::Background()).ok());
  }
}

// Bytes received by the client count in `in`, bytes it sent in `out`; a finished connection
// leaves `active` but stays in `total`.
TEST(TunnelTest, CountsConnectionsAndBytesByDirection) {
  TestServer silent(TestServer::kSilent);
  TestServer echo(TestServer::kEcho);
  auto fake = std::make_shared<FakeTransport>();
  auto to_silent = startOrDie(fake, localTo(silent.port()));
  {
    base::Fd c = testing::connectLoopback(to_silent->port());
    ASSERT_TRUE(testing::sendAll(c.get(), std::string(100000, 'x')));
    ::shutdown(c.get(), SHUT_WR);
    EXPECT_EQ(testing::readAll(c.get()), "");
  }
  // The client can see end of stream before on_done has run leave(), so the counters are read only
  // once active has dropped.
  ASSERT_TRUE(eventually([&] { return to_silent->Stats().active == 0; }));
  Counts s = to_silent->Stats();
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.out, 100000);
  EXPECT_EQ(s.in, 0);

  // The transport is shared but the counters live in each tunnel's own state, so these start again
  // from zero.
  auto to_echo = startOrDie(fake, localTo(echo.port()));
  base::Fd open = testing::connectLoopback(to_echo->port());
  ASSERT_TRUE(testing::sendAll(open.get(), "ping"));
  char buf[4];
  // Waits for all four bytes, so "ping" has passed both ways before the second connection starts.
  ASSERT_EQ(::recv(open.get(), buf, 4, MSG_WAITALL), 4);
  {
    base::Fd closed = testing::connectLoopback(to_echo->port());
    ASSERT_TRUE(testing::sendAll(closed.get(), "hello"));
    ::shutdown(closed.get(), SHUT_WR);
    EXPECT_EQ(testing::readAll(closed.get()), "hello");
  }
  ASSERT_TRUE(eventually([&] { return to_echo->Stats().active == 1; }));
  s = to_echo->Stats();
  EXPECT_EQ(s.total, 2);
  // 4 bytes of "ping" plus 5 of "hello" make 9 each way; the connection still open is counted too.
  EXPECT_EQ(s.in, 9);
  EXPECT_EQ(s.out, 9);
  EXPECT_FALSE(to_echo->Err().has_value());
}

// The client shuts its write side down first and still receives the whole reply, which the
// server only sends after it has read everything.
TEST(TunnelTest, HalfCloseKeepsTheOtherDirection) {
  TestServer server(TestServer::kReadAllThenReply);
  auto tun = startOrDie(std::make_shared<FakeTransport>(), localTo(server.port()));
  std::string payload(3 << 20, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 shifts it, so bytes 0 and 256 differ (0 and 1)
  // and a misplaced block shows up.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  base::Fd c = testing::connectLoopback(tun->port());
  // Sends on its own thread, leaving this one free to read. The shutdown after the payload is what
  // lets the server begin its reply.
  std::thread writer([&] {
    EXPECT_TRUE(testing::sendAll(c.get(), payload));
    ::shutdown(c.get(), SHUT_WR);
  });
  std::string got = testing::readAll(c.get());
  writer.join();
  // Compared inside EXPECT_TRUE so that a mismatch prints the size received, not megabytes of
  // binary data.
  EXPECT_TRUE(got == payload) << got.size();
  ASSERT_TRUE(eventually([&] { return tun->Stats().active == 0; }));
  EXPECT_EQ(tun->Stats().in, static_cast<int64_t>(payload.size()));
}

// A failed dial closes that connection only: counted in total, nothing recorded, the tunnel
// goes on forwarding.
TEST(TunnelTest, FailedDialClosesOnlyThatConnection) {
  TestServer echo(TestServer::kEcho);
  auto fake = std::make_shared<FakeTransport>();
  fake->dial_error = base::Errorf("open failed");
  auto tun = startOrDie(fake, localTo(echo.port()));
  {
    base::Fd c = testing::connectLoopback(tun->port());
    // The client was accepted before the dial failed, so all it sees is an end of stream.
    EXPECT_EQ(testing::readAll(c.get()), "");
  }
  ASSERT_TRUE(eventually([&] { return tun->Stats().active == 0; }));
  EXPECT_EQ(tun->Stats().total, 1);
  EXPECT_FALSE(tun->Err().has_value());
  {
    // The tunnel is running now and its threads use the fake too, so the change needs the lock;
    // the assignment above came before Start.
    std::lock_guard lock(fake->mu);
    fake->dial_error.reset();
  }
  base::Fd c = testing::connectLoopback(tun->port());
  ASSERT_TRUE(testing::sendAll(c.get(), "again"));
  ::shutdown(c.get(), SHUT_WR);
  EXPECT_EQ(testing::readAll(c.get()), "again");
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->dialed, (std::vector<std::string>{"127.0.0.1:" + std::to_string(echo.port()),
                                                    "127.0.0.1:" + std::to_string(echo.port())}));
}

// Stop with forwarded connections open and a SOCKS client that never speaks: it returns with
// every connection closed and nothing listening.
TEST(TunnelTest, StopClosesEverythingAndWaits) {
  TestServer echo(TestServer::kEcho);
  auto fake = std::make_shared<FakeTransport>();
  auto tun = startOrDie(fake, localTo(echo.port()));
  auto socks = startOrDie(fake, Spec{.Kind = "dynamic", .LocalPort = 0});
  std::vector<base::Fd> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(testing::connectLoopback(tun->port()));
    ASSERT_TRUE(testing::sendAll(clients.back().get(), "x"));
    char b;
    // The echoed byte proves the link works end to end, so Stop meets three established
    // connections.
    ASSERT_EQ(::recv(clients.back().get(), &b, 1, MSG_WAITALL), 1);
  }
  base::Fd mute = testing::connectLoopback(socks->port());
  // Active reaches 1 once enter() has registered the socket. The handler then waits for a greeting
  // that never comes, and only Stop's shutdown of that socket wakes it.
  ASSERT_TRUE(eventually([&] { return socks->Stats().active == 1; }));
  EXPECT_EQ(tun->Stats().active, 3);

  // Read before Stop, which resets the listening socket; afterwards port() would return LocalPort,
  // here 0.
  int port = tun->port();
  tun->Stop();
  socks->Stop();
  // No polling needed: Stop waits for every task, and a connection leaves the count before its
  // task is marked done.
  EXPECT_EQ(tun->Stats().active, 0);
  EXPECT_EQ(socks->Stats().active, 0);
  for (auto& c : clients) EXPECT_EQ(testing::readAll(c.get()), "");
  EXPECT_EQ(testing::readAll(mute.get()), "");
  EXPECT_FALSE(tun->Err().has_value());
  EXPECT_FALSE(dialTcp("127.0.0.1", port, base::Context::Background()).ok());
  tun->Stop();  // a second Stop does nothing
}

// Remote forwarding: connections arriving at the server are connected from here; a listener that
// ends by itself is reported through Err while forwarded connections go on.
TEST(TunnelTest, RemoteForwardAndListenerFailure) {
  TestServer echo(TestServer::kEcho);
  auto fake = std::make_shared<FakeTransport>();
  auto tun = startOrDie(fake, Spec{.Kind = "remote", .LocalPort = 8080, .RemoteHost = "127.0.0.1",
                                   .RemotePort = echo.port()});
  EXPECT_THAT(fake->listened, ::testing::ElementsAre("tcp :8080"));
  auto open = fake->Arrive();
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(testing::sendAll(open->get(), "hi"));
  char b[2];
  // The echo shows the connection is attached before the listener is dropped.
  ASSERT_EQ(::recv(open->get(), b, 2, MSG_WAITALL), 2);

  // Accept now fails while the context is not cancelled, so storeErr keeps the error; after a Stop
  // it would discard it.
  fake->DropListener();
  ASSERT_TRUE(eventually([&] { return tun->Err().has_value(); }));
  EXPECT_EQ(tun->Err()->message(), "connection closed");
  ASSERT_TRUE(testing::sendAll(open->get(), "yo"));
  ::shutdown(open->get(), SHUT_WR);
  EXPECT_EQ(testing::readAll(open->get()), "yo");
  ASSERT_TRUE(eventually([&] { return tun->Stats().active == 0; }));
  EXPECT_EQ(tun->Stats().total, 1);
  tun->Stop();
}

TEST(TunnelTest, RemoteForwardToAClosedPortDropsTheConnection) {
  auto closed = listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(closed.ok());
  int port = boundPort(closed->get());
  // Frees the port just obtained, leaving a number on which nothing listens.
  closed->reset();
  auto fake = std::make_shared<FakeTransport>();
  // LocalPort 1 goes only to the transport's Listen; no socket is bound to it here.
  auto tun = startOrDie(fake, Spec{.Kind = "remote", .LocalPort = 1, .RemoteHost = "127.0.0.1",
                                   .RemotePort = port});
  auto c = fake->Arrive();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(testing::readAll(c->get()), "");
  ASSERT_TRUE(eventually([&] { return tun->Stats().active == 0; }));
  // Counted although the dial failed, because handleIncoming registers the connection before
  // dialing.
  EXPECT_EQ(tun->Stats().total, 1);
  EXPECT_FALSE(tun->Err().has_value());
}

}  // namespace
}  // namespace cv::tunnel
