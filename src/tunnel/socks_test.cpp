/*
 * Tests the SOCKS5 handshake at two levels. RawExchanges runs a dynamic tunnel over a fake
 * transport and plays whole clients against it, comparing the reply bytes and the address that was
 * dialed. RequestErrors calls socksRequest directly on in-memory bytes, because its error texts do
 * not show on the wire. Both tables build their input from the same greeting and port helpers.
 */
#include "tunnel/socks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tunnel/fake_transport.h"
#include "tunnel/net.h"
#include "tunnel/tunnel.h"

namespace cv::tunnel {
namespace {

using testing::FakeTransport;
using testing::TestServer;

// Takes ints so that values above 127, such as 0xff, can be listed without narrowing errors.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Network byte order, high byte first: 8080 becomes 0x1f 0x90.
std::string portBytes(int port) { return bytes({port >> 8, port & 0xff}); }

// Version 5 and one offered method, number 0, which is "no authentication".
const std::string kGreeting = bytes({5, 1, 0});
// The server's answer to any version 5 greeting that arrives complete, whatever methods it lists.
const std::string kChosen = bytes({5, 0});

// Each row is one client: the bytes it sends (then it shuts its write side), the bytes it gets
// back before the connection closes, and the address the server was asked to dial ("" for none).
TEST(SocksTest, RawExchanges) {
  // The successful rows connect to this server for real, so their payload comes back after the
  // SOCKS reply.
  TestServer echo(TestServer::kEcho);
  const int p = echo.port();
  auto fake = std::make_shared<FakeTransport>();
  // Port 0 lets the kernel choose; the clients below ask the tunnel for the result through port().
  auto tun = Start(fake, Spec{.Kind = "dynamic", .LocalPort = 0});
  ASSERT_TRUE(tun.ok());
  const std::string ok = socksReply(0x00);
  const std::string refused = socksReply(0x05);
  struct Row {
    std::string name, in, out, dialed;
  } rows[] = {
      {"ipv4 connect, data echoed", kGreeting + bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(p) + "ping",
       kChosen + ok + "ping", "127.0.0.1:" + std::to_string(p)},
      {"only username/password offered: no authentication all the same",
       bytes({5, 1, 2, 5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(p) + "x", kChosen + ok + "x",
       "127.0.0.1:" + std::to_string(p)},
      {"host name passed on unresolved", kGreeting + bytes({5, 1, 0, 3, 9}) + "localhost" +
                                             portBytes(p) + "via name",
       kChosen + ok + "via name", "localhost:" + std::to_string(p)},
      {"ipv4-mapped ipv6 comes out dotted",
       kGreeting + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}) +
           portBytes(p) + "m",
       kChosen + ok + "m", "127.0.0.1:" + std::to_string(p)},
      {"ipv6 in standard text form, unreachable: refused",
       kGreeting + bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) +
           portBytes(1),
       kChosen + refused, "[2001:db8::1]:1"},
      {"unreachable destination: refused", kGreeting + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 1}),
       kChosen + refused, "127.0.0.1:1"},
      {"bind: command not supported", kGreeting + bytes({5, 2, 0, 1, 127, 0, 0, 1}) + portBytes(p),
       kChosen + socksReply(0x07), ""},
      {"udp associate: command not supported", kGreeting + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}),
       kChosen + socksReply(0x07), ""},
      {"unknown address type", kGreeting + bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}),
       kChosen + socksReply(0x08), ""},
      {"version 4 greeting: closed without a reply", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), "", ""},
      {"short greeting", bytes({5}), "", ""},
      {"methods cut short", bytes({5, 3, 0}), "", ""},
      {"request cut short", kGreeting + bytes({5, 1, 0, 3, 20}) + "short", kChosen, ""},
  };
  // All rows share one tunnel, so a client that fails its handshake must not harm the ones after
  // it.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    {
      // The lock is needed because the tunnel may record dials from a thread other than the
      // test's.
      std::lock_guard lock(fake->mu);
      fake->dialed.clear();
    }
    base::Fd c = testing::connectLoopback((*tun)->port());
    // Handshake and payload go out together, without waiting for replies, so this also checks that
    // the parser leaves bytes such as "ping" unread for the destination.
    ASSERT_TRUE(testing::sendAll(c.get(), r.in));
    ::shutdown(c.get(), SHUT_WR);
    // Covers the order too: the method choice, then the SOCKS reply, then the echoed data.
    EXPECT_EQ(testing::readAll(c.get()), r.out);
    std::lock_guard lock(fake->mu);
    // A rejected or cut-short request must not reach the transport at all, hence the empty list.
    EXPECT_EQ(fake->dialed, r.dialed.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{r.dialed});
  }
  // Bad clients end only their own connections; the listener itself reports no failure.
  EXPECT_FALSE((*tun)->Err().has_value());
  // Each accepted client counts, including those whose handshake failed: 13 rows give a total of
  // 13.
  EXPECT_EQ((*tun)->Stats().total, static_cast<int64_t>(std::size(rows)));
}

// The parser's own errors, which the exchanges above only see as a closed connection.
TEST(SocksTest, RequestErrors) {
  // An empty error marks the row that must succeed.
  struct Row {
    std::string in, written, error;
  } rows[] = {
      {bytes({4, 1}), "", "socks: version 4 not supported"},
      {kGreeting + bytes({5, 2, 0, 1}), kChosen + socksReply(7), "socks: command 2 not supported"},
      {kGreeting + bytes({5, 1, 0, 9}), kChosen + socksReply(8), "socks: malformed request"},
      {kGreeting + bytes({5, 1, 0, 1, 1}), kChosen, "unexpected EOF"},
      {kGreeting + bytes({5, 1, 0, 3, 0, 0, 80}), kChosen, ""},  // empty name: ":80"
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    size_t pos = 0;
    std::string written;
    auto got = socksRequest(
        [&](char* b, size_t n) -> base::Status {
          // Here pos never passes the size, so the unsigned subtraction cannot wrap. A short read
          // consumes nothing.
          if (r.in.size() - pos < n) return base::Errorf("unexpected EOF");
          std::memcpy(b, r.in.data() + pos, n);
          pos += n;
          return base::Ok();
        },
        [&](std::string_view b) {
          written.append(b);
          return base::Ok();
        });
    // Checked for failures as well: a version 4 greeting gets no bytes, a cut-short address only
    // the method choice.
    EXPECT_EQ(written, r.written);
    if (r.error.empty()) {
      ASSERT_TRUE(got.ok());
      // Name length 0 followed by port bytes 0 and 80 gives an empty host and port 80.
      EXPECT_EQ(*got, ":80");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), r.error);
    }
  }
}

}  // namespace
}  // namespace cv::tunnel
