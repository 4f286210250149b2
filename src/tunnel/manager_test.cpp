#include "tunnel/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>

#include "tunnel/fake_transport.h"
#include "tunnel/net.h"

namespace cv::tunnel {
namespace {

using testing::FakeTransport;
using ::testing::ElementsAre;

// A dialer over fake transports that counts dials and closes.
struct Counting {
  std::atomic<int> dials{0}, closes{0};
  std::mutex mu;  // guards last
  std::shared_ptr<FakeTransport> last;
  std::optional<base::Error> dial_error, close_error;
  Dialer dialer() {
    return [this]() -> base::Result<Dialed> {
      dials.fetch_add(1);
      if (dial_error) return *dial_error;
      auto t = std::make_shared<FakeTransport>();
      {
        std::lock_guard lock(mu);
        last = t;
      }
      return Dialed{.transport = t, .closer = [this]() -> base::Status {
                      closes.fetch_add(1);
                      if (close_error) return *close_error;
                      return base::Ok();
                    }};
    };
  }
};

Spec local(int port = 0) { return Spec{.Kind = "local", .LocalPort = port, .RemoteHost = "h", .RemotePort = 1}; }

TEST(ManagerTest, StartStopStatusRunning) {
  Manager m;
  Counting c;
  ASSERT_TRUE(m.Start("web", c.dialer(), local()).ok());
  ASSERT_TRUE(m.Start("db", c.dialer(), local()).ok());
  ASSERT_TRUE(m.Start("web", c.dialer(), local()).ok());  // already running: no second dial
  EXPECT_EQ(c.dials, 2);
  EXPECT_THAT(m.Running(), ElementsAre("db", "web"));
  TunnelStatus st = m.Status("web");
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.err.has_value());

  TunnelStatus none = m.Status("nope");
  EXPECT_FALSE(none.running);
  EXPECT_EQ(none.active + none.total + none.in + none.out, 0);
  EXPECT_FALSE(none.err.has_value());

  c.close_error = base::Errorf("close failed");
  auto stopped = m.Stop("web");
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "close failed");
  auto again = m.Stop("web");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "tunnel \"web\" is not running");
  m.StopAll();
  EXPECT_TRUE(m.Running().empty());
  EXPECT_EQ(c.closes, 2);
}

// Failures leave nothing registered and no connection open.
TEST(ManagerTest, FailedStartsLeaveNothing) {
  Manager m;
  Counting c;
  c.dial_error = base::Errorf("dial db1:22: refused");
  auto dial = m.Start("a", c.dialer(), local());
  ASSERT_FALSE(dial.ok());
  EXPECT_EQ(dial.error().message(), "dial db1:22: refused");

  c.dial_error.reset();
  auto busy = listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(busy.ok());
  auto in_use = m.Start("b", c.dialer(), local(boundPort(busy->get())));
  ASSERT_FALSE(in_use.ok());
  EXPECT_THAT(in_use.error().message(), ::testing::StartsWith("listen: "));
  EXPECT_EQ(c.closes, 1);
  EXPECT_TRUE(m.Running().empty());
}

// Two callers start one id at once: both dial, one tunnel stays, the other is torn down.
TEST(ManagerTest, ConcurrentStartOfOneIdKeepsOne) {
  Manager m;
  Counting c;
  std::barrier both(2);
  Dialer inner = c.dialer();
  Dialer slow = [&]() {
    both.arrive_and_wait();  // each has passed the first check before either registers
    return inner();
  };
  std::thread t1([&] { EXPECT_TRUE(m.Start("x", slow, local()).ok()); });
  std::thread t2([&] { EXPECT_TRUE(m.Start("x", slow, local()).ok()); });
  t1.join();
  t2.join();
  EXPECT_EQ(c.dials, 2);
  EXPECT_EQ(c.closes, 1);
  EXPECT_THAT(m.Running(), ElementsAre("x"));
}

// A listener that failed by itself: not running, its error and counts kept, still registered
// until stopped.
TEST(ManagerTest, FailedListenerIsNotRunning) {
  Manager m;
  Counting c;
  testing::TestServer echo(testing::TestServer::kEcho);
  ASSERT_TRUE(m.Start("r", c.dialer(),
                      Spec{.Kind = "remote", .LocalPort = 80, .RemoteHost = "127.0.0.1",
                           .RemotePort = echo.port()})
                  .ok());
  auto arrived = c.last->Arrive();
  ASSERT_TRUE(arrived.ok());
  arrived->reset();
  // The hand-over is queued: wait until the tunnel has taken the connection, or closing the
  // listener could drop it before it is counted.
  for (int i = 0; i < 500 && m.Status("r").total == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  c.last->DropListener();
  TunnelStatus st;
  for (int i = 0; i < 500 && (st = m.Status("r")).running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(st.running);
  ASSERT_TRUE(st.err.has_value());
  EXPECT_EQ(st.total, 1);
  EXPECT_THAT(m.Running(), ElementsAre("r"));
  EXPECT_TRUE(m.Stop("r").ok());
}

}  // namespace
}  // namespace cv::tunnel
