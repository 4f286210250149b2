/*
 * Checks Context with real threads and real time: cancellation down the tree, deadlines, the wake
 * descriptor and OnDone handles. A cancel function does its work on the calling thread, so its
 * effects can be checked as soon as it returns, while deadline effects may come from the timer
 * thread and are awaited with bounded waits. Where a slow machine could pass a deadline early, the
 * clock is compared first.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace cv::base {
namespace {

using namespace std::chrono_literals;

// Generous bound for anything that should happen "soon": only reached when the code is broken.
constexpr auto kSoon = 5s;

// Poll skips a negative descriptor, so Background's -1 gives false. A timeout of 0 only samples
// the current state, and nothing is read, so a readable descriptor stays readable.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// Compares identity, not text. False while the context is not done, since Err() is then empty.
bool isErr(const Context& ctx, const Error& want) {
  auto err = ctx.Err();
  return err.has_value() && err->SameAs(want);
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(10ms));
  // Background keeps no callbacks: OnDone returns an empty handle whose destructor does nothing.
  int calls = 0;
  { auto reg = bg.OnDone([&] { calls++; }); }
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(readable(bg.WakeFd(), 0));
}

TEST(ContextTest, CancelPropagatesToDescendantsOnly) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  // Cancelling child runs its callbacks on this thread, and one of them cancels grandchild, so
  // both are done on return.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(isErr(grandchild, ErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  cancel_child();  // idempotent
  EXPECT_TRUE(isErr(child, ErrCanceled));

  // Child dropped its link to parent when it was cancelled, so this reaches only sibling.
  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(isErr(sibling, ErrCanceled));
  EXPECT_EQ(child.Err()->message(), "context canceled");

  // OnDone on a done parent runs its callback at once, so late is cancelled with the parent's
  // error before WithCancel returns.
  auto [late, cancel_late] = Context::WithCancel(parent);  // child of a done parent
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(isErr(late, ErrCanceled));
  cancel_grandchild();
  cancel_sibling();
  cancel_late();
}

TEST(ContextTest, DeadlineFiresCallbacksAndWakeFd) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto [child, cancel_child] = Context::WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  const auto deadline = *ctx.Deadline();
  // Child has no deadline of its own and inherits this one; only ctx arms the timer.
  EXPECT_EQ(child.Deadline(), deadline);
  std::atomic<bool> fired{false};
  std::atomic<bool> on_other_thread{false};
  auto self = std::this_thread::get_id();
  auto reg = child.OnDone([&] {
    // Stored before fired, so whoever sees fired set also sees this value.
    on_other_thread = std::this_thread::get_id() != self;
    fired = true;
  });
  int fd = ctx.WakeFd();
  bool readable_early = readable(fd, 0);
  bool done_early = ctx.Done();
  // A slow machine may pass the deadline during setup; only what was seen before it counts.
  bool before_deadline = Context::Clock::now() < deadline;
  // The clock was read after both samples, so if it is still early, they were too.
  if (before_deadline) {
    EXPECT_FALSE(readable_early);
    EXPECT_FALSE(done_early);
  }

  // Nobody polls Done(): the timer thread alone must cancel the context and run the callback.
  EXPECT_TRUE(readable(fd, 5000));
  // Cancel writes the descriptor before it runs callbacks, so child and then fired may lag behind
  // the poll. The loop below allows about 5 s.
  EXPECT_TRUE(child.WaitFor(kSoon));
  for (int i = 0; i < 500 && !fired; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  // Had the deadline passed during setup, OnDone could have run the callback on this thread.
  if (before_deadline) {
    EXPECT_TRUE(on_other_thread);
  }
  EXPECT_TRUE(isErr(ctx, ErrDeadlineExceeded));
  EXPECT_TRUE(isErr(child, ErrDeadlineExceeded));
  EXPECT_GE(Context::Clock::now(), deadline);
  cancel();  // after the deadline it stays a deadline error
  EXPECT_TRUE(isErr(ctx, ErrDeadlineExceeded));
  cancel_child();
}

TEST(ContextTest, EarlierDeadlineWins) {
  auto now = Context::Clock::now();
  auto [outer, cancel_outer] = Context::WithDeadline(Context::Background(), now + 10s);
  auto [later, cancel_later] = Context::WithDeadline(outer, now + 20s);
  auto [sooner, cancel_sooner] = Context::WithDeadline(outer, now + 5s);
  // The 20 s request is capped by the outer 10 s, while 5 s is earlier and stands.
  EXPECT_EQ(*later.Deadline(), now + 10s);
  EXPECT_EQ(*sooner.Deadline(), now + 5s);

  // A deadline already past is never armed: WithDeadline cancels the context itself before
  // returning, leaving outer untouched.
  auto [past, cancel_past] = Context::WithDeadline(outer, now - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(isErr(past, ErrDeadlineExceeded));
  EXPECT_TRUE(readable(past.WakeFd(), 0));
  EXPECT_FALSE(outer.Done());
  cancel_outer();
  EXPECT_TRUE(isErr(later, ErrCanceled));
  EXPECT_TRUE(isErr(sooner, ErrCanceled));
  cancel_later();
  cancel_sooner();
  cancel_past();
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  cancel();
  // Only meaningful when the cancel came first, which a very slow machine might not manage.
  if (Context::Clock::now() >= *ctx.Deadline()) GTEST_SKIP() << "deadline passed during setup";
  EXPECT_TRUE(isErr(ctx, ErrCanceled));
  // Sleeps past the 50 ms deadline. Err() prefers the recorded error to the clock, so the answer
  // must not change.
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(isErr(ctx, ErrCanceled));
}

TEST(ContextTest, WakeFdReadableAfterCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int fd = ctx.WakeFd();
  EXPECT_EQ(ctx.WakeFd(), fd);  // one per context
  EXPECT_FALSE(readable(fd, 0));
  std::thread t([c = cancel] { c(); });
  // Normally starts polling before the other thread cancels, so the write must wake a poll in
  // progress.
  EXPECT_TRUE(readable(fd, 5000));
  t.join();

  auto [done, cancel_done] = Context::WithCancel(Context::Background());
  cancel_done();
  EXPECT_TRUE(readable(done.WakeFd(), 0));  // created after the cancel
}

TEST(ContextTest, OnDoneRunsOnceAndHonoursRegistration) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The handle for dropped dies before any cancel, which unregisters its callback.
  int kept = 0, dropped = 0;
  auto reg = ctx.OnDone([&] { kept++; });
  { auto gone = ctx.OnDone([&] { dropped++; }); }
  // A callback may use the context again without deadlocking.
  std::optional<Error> seen;
  int nested = 0;
  std::optional<Context::Registration> inner;
  auto reentrant = ctx.OnDone([&, c = ctx] {
    seen = c.Err();
    // The context is already marked done and its lock is free while callbacks run, so this nested
    // callback runs at once.
    inner.emplace(c.OnDone([&] { nested++; }));
  });
  // Only one thread wins and runs the callbacks; the other may return while they still run. Both
  // joins are needed before reading the plain ints.
  std::thread a(cancel), b(cancel);
  a.join();
  b.join();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->SameAs(ErrCanceled));
  EXPECT_EQ(nested, 1);

  // After done, OnDone runs at once on the calling thread.
  auto self = std::this_thread::get_id();
  std::thread::id ran_on;
  auto late = ctx.OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, self);
}

TEST(ContextTest, UnregisterWaitsForRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  // Held by pointer so that the test can destroy the handle at a chosen moment.
  auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread t(cancel);
  // Without this wait, reset could remove the callback before it ran, and finished would stay
  // false.
  for (int i = 0; i < 500 && !started; i++) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  // The callback has left the map but is marked as running on another thread, so the destructor
  // waits out its 50 ms sleep.
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  t.join();
}

TEST(ContextTest, WaitReturnsWhenCancelledElsewhere) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

TEST(ContextTest, ManyConcurrentTimersAndCancels) {
  // Contexts cancelled early, expiring, and dropped while armed, from several threads.
  std::vector<std::thread> threads;
  std::atomic<int> deadline_errors{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        // Timeouts run from 0 to 4 ms. With 0 the context is already expired on return, so cancel
        // cannot change its error.
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), (i % 5) * 1ms);
        auto [child, cancel_child] = Context::WithCancel(ctx);
        if ((i + t) % 3 == 0) cancel();
        // Each thread has 10 rounds with a zero timeout, so at least 40 deadline errors are
        // certain.
        if (child.WaitFor(kSoon) && isErr(child, ErrDeadlineExceeded)) deadline_errors++;
        cancel_child();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(deadline_errors.load(), 0);
}

}  // namespace
}  // namespace cv::base
