// The runner with a fake execution function: the bound on parallel executions, hand-over in
// finishing order without buffering, cancellation, the per-host deadline, and Collect's order.

#include "runner/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

namespace cv::runner {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// Polls `cond` for at most `limit`; every wait in these tests is bounded.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts executions: how many started, how many returned, how many ran at once at most.
struct Meter {
  std::atomic<int> started{0}, returned{0}, running{0}, peak{0};

  void enter() {
    started++;
    int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() {
    running--;
    returned++;
  }
};

std::vector<std::string> ids(const std::vector<Result>& results) {
  std::vector<std::string> out;
  for (const Result& r : results) out.push_back(r.HostID);
  return out;
}

// With Parallel N, executions overlap up to N and never beyond: each execution waits (bounded)
// until N run at once, so a runner that started more would be seen, and one that started fewer
// would show a lower peak.
TEST(Runner, BoundsParallelExecutions) {
  struct Case {
    int parallel;
    size_t hosts;
    int expected_peak;
  };
  for (const Case& c : std::vector<Case>{{2, 5, 2}, {1, 3, 1}, {0, 10, 8}, {-3, 10, 8}}) {
    Meter m;
    Exec exec = [&](const base::Context&, const std::string& host, const std::string& cmd,
                    std::string* out) {
      m.enter();
      eventually([&] { return m.peak.load() >= c.expected_peak; }, 2s);
      std::this_thread::sleep_for(2ms);
      *out = host + ":" + cmd;
      m.leave();
      return base::Ok();
    };
    std::vector<std::string> hosts;
    for (size_t i = 0; i < c.hosts; ++i) hosts.push_back("h" + std::to_string(i));
    Queue q = runner::Run(base::Context::Background(), exec, hosts, "uptime", {0s, c.parallel});
    std::vector<Result> got = Collect(q, hosts);
    EXPECT_EQ(m.peak.load(), c.expected_peak) << "parallel " << c.parallel;
    ASSERT_EQ(got.size(), c.hosts);
    for (size_t i = 0; i < c.hosts; ++i) {
      EXPECT_EQ(got[i].HostID, hosts[i]);
      EXPECT_EQ(got[i].Output, hosts[i] + ":uptime");
      EXPECT_TRUE(got[i].Err.ok());
    }
  }
}

// Results come out in the order the hosts finish, not the order they were given.
TEST(Runner, DeliversInFinishingOrder) {
  std::atomic<bool> c_done{false};
  std::promise<void> release_a;
  std::shared_future<void> a_may_return = release_a.get_future().share();
  Exec exec = [&](const base::Context&, const std::string& host, const std::string&,
                  std::string*) {
    if (host == "a") a_may_return.wait_for(5s);
    if (host == "b") eventually([&] { return c_done.load(); });
    if (host == "c") c_done = true;
    return base::Ok();
  };
  Queue q = runner::Run(base::Context::Background(), exec, {"a", "b", "c"}, "x", {0s, 3});
  std::vector<std::string> order;
  for (int i = 0; i < 2; ++i) order.push_back(q.Recv().value_or(Result{"none"}).HostID);
  release_a.set_value();
  order.push_back(q.Recv().value_or(Result{"none"}).HostID);
  EXPECT_THAT(order, ElementsAre("c", "b", "a"));
  EXPECT_FALSE(q.Recv().has_value());  // closed once every host is dealt with
  EXPECT_FALSE(q.Recv().has_value());  // and stays so
}

// A result is handed over, not queued: until the consumer takes it, the worker that made it
// starts nothing else, so a consumer that stops reading stops new executions.
TEST(Runner, ConsumerThatStopsReadingStopsExecutions) {
  Meter m;
  Exec exec = [&](const base::Context&, const std::string&, const std::string&, std::string*) {
    m.enter();
    m.leave();
    return base::Ok();
  };
  Queue q = runner::Run(base::Context::Background(), exec, {"a", "b", "c", "d", "e"}, "x", {0s, 2});
  ASSERT_TRUE(eventually([&] { return m.returned.load() == 2; }));
  // Give a runner that buffered results every chance to start a third execution.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m.started.load(), 2);

  ASSERT_TRUE(q.Recv().has_value());
  ASSERT_TRUE(eventually([&] { return m.started.load() == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(m.started.load(), 3);
  // The rest is read to the end.
  int rest = 0;
  while (q.Recv()) rest++;
  EXPECT_EQ(rest, 4);
  EXPECT_EQ(m.started.load(), 5);
}

// Cancelling the run's context: executions in progress see it, hosts not started never start,
// and no result is handed over afterwards, including those already finished but not taken.
TEST(Runner, CancellationDropsUndeliveredResults) {
  Meter m;
  std::mutex mu;
  std::vector<std::string> errors;
  Exec exec = [&](const base::Context& ctx, const std::string& host, const std::string&,
                  std::string*) -> base::Status {
    m.enter();
    base::Status st = base::Ok();
    if (host == "slow") {
      ctx.WaitFor(5s);
      st = ctx.Err().value_or(base::Errorf("not cancelled"));
      std::lock_guard lock(mu);
      errors.push_back(st.ok() ? "ok" : st.error().message());
    }
    m.leave();
    return st;
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Queue q = runner::Run(ctx, exec, {"fast", "slow", "x", "y", "z"}, "cmd", {0s, 2});
  // "fast" has finished and waits to be taken; "slow" waits for the context.
  ASSERT_TRUE(eventually([&] { return m.started.load() == 2 && m.returned.load() == 1; }));
  cancel();
  EXPECT_FALSE(q.Recv().has_value());
  EXPECT_EQ(m.started.load(), 2);
  std::lock_guard lock(mu);
  EXPECT_THAT(errors, ElementsAre("context canceled"));
}

// A context cancelled before Run starts nothing.
TEST(Runner, AlreadyCancelledRunsNothing) {
  Meter m;
  Exec exec = [&](const base::Context&, const std::string&, const std::string&, std::string*) {
    m.enter();
    m.leave();
    return base::Ok();
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  Queue q = runner::Run(ctx, exec, {"a", "b"}, "x", {});
  EXPECT_FALSE(q.Recv().has_value());
  EXPECT_EQ(m.started.load(), 0);
}

// Dropping the queue before reading it to the end cancels the run and waits for the workers.
TEST(Runner, DroppingTheQueueEndsTheRun) {
  Meter m;
  Exec exec = [&](const base::Context& ctx, const std::string&, const std::string&,
                  std::string*) -> base::Status {
    m.enter();
    ctx.WaitFor(5s);
    m.leave();
    return ctx.Err().value_or(base::Errorf("not cancelled"));
  };
  {
    Queue q = runner::Run(base::Context::Background(), exec, {"a", "b", "c"}, "x", {0s, 2});
    ASSERT_TRUE(eventually([&] { return m.started.load() == 2; }));
  }
  EXPECT_EQ(m.returned.load(), 2);
  EXPECT_EQ(m.started.load(), 2);
}

// Each host has its own deadline, Timeout from its start; its error is the context's and the
// output written before it is kept. Timeout 0 gives 60 seconds.
TEST(Runner, PerHostDeadline) {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::duration> deadline_in;
  Exec exec = [&](const base::Context& ctx, const std::string& host, const std::string&,
                  std::string* out) -> base::Status {
    {
      std::lock_guard lock(mu);
      deadline_in[host] = ctx.Deadline().value_or(std::chrono::steady_clock::time_point{}) -
                          std::chrono::steady_clock::now();
    }
    if (host == "quick") return base::Ok();
    *out = "partial output";
    ctx.WaitFor(10s);
    return ctx.Err().value_or(base::Errorf("no deadline"));
  };
  Queue q = runner::Run(base::Context::Background(), exec, {"hangs", "quick"}, "x", {50ms, 2});
  std::vector<Result> got = Collect(q, {"hangs", "quick"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].HostID, "hangs");
  ASSERT_FALSE(got[0].Err.ok());
  EXPECT_EQ(got[0].Err.error().message(), "context deadline exceeded");
  EXPECT_TRUE(base::Is(got[0].Err.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(got[0].Output, "partial output");
  EXPECT_GE(got[0].Duration, 50ms);
  EXPECT_TRUE(got[1].Err.ok());
  EXPECT_LE(deadline_in["quick"], 50ms);
  EXPECT_GT(deadline_in["quick"], 0ms);

  Queue dflt = runner::Run(base::Context::Background(), exec, {"quick"}, "x", {0s, 1});
  ASSERT_EQ(Collect(dflt, {"quick"}).size(), 1u);
  EXPECT_GT(deadline_in["quick"], 59s);
  EXPECT_LE(deadline_in["quick"], 60s);
}

// A host listed twice runs twice; Collect keeps the later result and yields it for both places.
TEST(Runner, RepeatedHostIds) {
  std::map<std::string, int> calls;  // Parallel 1: one execution at a time
  Exec exec = [&](const base::Context&, const std::string& host, const std::string&,
                  std::string* out) {
    *out = host + "#" + std::to_string(++calls[host]);
    return base::Ok();
  };
  const std::vector<std::string> hosts = {"web", "db", "web"};
  Queue q = runner::Run(base::Context::Background(), exec, hosts, "x", {0s, 1});
  std::vector<Result> got = Collect(q, hosts);
  EXPECT_EQ(calls["web"], 2);
  ASSERT_THAT(ids(got), ElementsAre("web", "db", "web"));
  EXPECT_EQ(got[0].Output, "web#2");
  EXPECT_EQ(got[1].Output, "db#1");
  EXPECT_EQ(got[2].Output, "web#2");
}

// Collect: the listed ids first in list order (skipping ids without a result), then the others
// in ascending byte order.
TEST(Runner, CollectOrder) {
  Exec exec = [](const base::Context&, const std::string& host, const std::string&,
                 std::string* out) {
    *out = host;
    return host == "B" ? base::Status(base::Errorf("boom")) : base::Ok();
  };
  const std::vector<std::string> ran = {"b", "\xc3\xa9", "B", "a", "c"};
  Queue q = runner::Run(base::Context::Background(), exec, ran, "x", {0s, 3});
  std::vector<Result> got = Collect(q, {"c", "missing", "a", "c"});
  EXPECT_THAT(ids(got), ElementsAre("c", "a", "c", "B", "b", "\xc3\xa9"));
  ASSERT_FALSE(got[3].Err.ok());
  EXPECT_EQ(got[3].Err.error().message(), "boom");
  EXPECT_EQ(got[3].Output, "B");
}

// No hosts: the queue is closed at once.
TEST(Runner, NoHosts) {
  bool called = false;
  Exec exec = [&](const base::Context&, const std::string&, const std::string&, std::string*) {
    called = true;
    return base::Ok();
  };
  Queue q = runner::Run(base::Context::Background(), exec, {}, "x", {});
  EXPECT_TRUE(Collect(q, {}).empty());
  EXPECT_FALSE(called);
}

// RecvUntil gives up at its time without disturbing the run.
TEST(Runner, RecvUntilTimesOut) {
  std::promise<void> go;
  std::shared_future<void> may_return = go.get_future().share();
  Exec exec = [&](const base::Context&, const std::string&, const std::string&, std::string*) {
    may_return.wait_for(5s);
    return base::Ok();
  };
  Queue q = runner::Run(base::Context::Background(), exec, {"a"}, "x", {});
  bool timed_out = false;
  EXPECT_FALSE(q.RecvUntil(std::chrono::steady_clock::now() + 20ms, &timed_out).has_value());
  EXPECT_TRUE(timed_out);
  go.set_value();
  auto r = q.RecvUntil(std::chrono::steady_clock::now() + 5s, &timed_out);
  EXPECT_FALSE(timed_out);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->HostID, "a");
  EXPECT_FALSE(q.RecvUntil(std::chrono::steady_clock::now() + 5s, &timed_out).has_value());
  EXPECT_FALSE(timed_out);
}

}  // namespace
}  // namespace cv::runner
