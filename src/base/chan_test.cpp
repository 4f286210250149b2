/*
 * Exercises Chan<T>, first on a single thread, then with senders and receivers blocked on other
 * threads. The blocking cases start the call, sleep briefly so that it is probably waiting, and
 * then close the channel, free a slot or cancel the context. Workers store results in plain
 * locals, which may be read only after join.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace cv::base {
namespace {

using namespace std::chrono_literals;

// Safety net so that a broken channel fails the test instead of hanging it.
std::pair<Context, Context::CancelFunc> guard() {
  return Context::WithTimeout(Context::Background(), 10s);
}

TEST(ChanTest, FifoAndCapacity) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_TRUE(ch.TrySend(3));
  // Three values fill the capacity of 3, so TrySend refuses a fourth. Send would block here for
  // good, since Background is never done.
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Size(), 3u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  // Taking 1 and 2 leaves only 3 queued, so 5 fits and comes out after it.
  EXPECT_TRUE(ch.TrySend(5));
  EXPECT_EQ(ch.TryRecv(), 3);
  EXPECT_EQ(ch.TryRecv(), 5);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);

  Chan<int> zero(0);  // treated as capacity 1
  EXPECT_TRUE(zero.TrySend(1));
  EXPECT_FALSE(zero.TrySend(2));
}

TEST(ChanTest, CloseDrainsThenEnds) {
  Chan<std::unique_ptr<int>> ch(4);
  EXPECT_TRUE(ch.Send(std::make_unique<int>(7)));
  EXPECT_FALSE(ch.Closed());
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  // Only one of four slots is used, so it is the closed flag, not lack of room, that rejects both
  // sends.
  EXPECT_FALSE(ch.Send(std::make_unique<int>(8)));
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(9)));
  auto v = ch.Recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 7);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, CloseWakesBlockedReceiverAndSender) {
  auto [ctx, cancel] = guard();
  Chan<int> empty(1);
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  // Both start as the opposite of the expected result, so a thread that stored nothing fails the
  // checks.
  std::optional<int> got = 42;
  bool sent = true;
  std::thread receiver([&, c = ctx] { got = empty.Recv(c); });
  std::thread sender([&, c = ctx] { sent = full.Send(2, c); });
  // If Close wins the race, the results are the same; only the wake-up path goes unexercised.
  std::this_thread::sleep_for(20ms);
  empty.Close();
  full.Close();
  receiver.join();
  sender.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(sent);
  EXPECT_FALSE(ctx.Done());  // woken by Close, not by the guard
  EXPECT_EQ(full.Recv(), 1);  // the queued value is still delivered
  cancel();
}

TEST(ChanTest, BlockedSenderProceedsWhenSpaceFrees) {
  auto [ctx, cancel] = guard();
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  bool sent = false;
  std::thread sender([&, c = ctx] { sent = ch.Send(2, c); });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ch.Recv(ctx), 1);
  // Blocks until the sender has used the slot freed by the first Recv, so it holds even if that
  // thread starts late.
  EXPECT_EQ(ch.Recv(ctx), 2);
  sender.join();
  EXPECT_TRUE(sent);
  cancel();
}

TEST(ChanTest, ContextEndsBlockedCalls) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Chan<int> empty(1), full(1);
  ASSERT_TRUE(full.TrySend(1));
  std::optional<int> got = 42;
  bool sent = true;
  std::thread receiver([&, c = ctx] { got = empty.Recv(c); });
  std::thread sender([&, c = ctx] { sent = full.Send(2, c); });
  std::this_thread::sleep_for(20ms);
  cancel();
  receiver.join();
  sender.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(sent);
  // Cancelling ends the calls, not the channels: both stay open, and the unsent 2 is dropped.
  EXPECT_FALSE(empty.Closed());
  EXPECT_EQ(full.Size(), 1u);

  // A deadline does the same, and a done context fails at once.
  auto [timed, cancel_timed] = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_EQ(empty.Recv(timed), std::nullopt);
  EXPECT_TRUE(timed.Err()->SameAs(ErrDeadlineExceeded));
  EXPECT_FALSE(full.Send(3, timed));
  // There is room here, but Send checks the context after its wait and queues nothing once it is
  // done.
  EXPECT_FALSE(empty.Send(3, timed));
  EXPECT_EQ(empty.Size(), 0u);
  cancel_timed();
}

TEST(ChanTest, ManyProducersAndConsumersDeliverEverythingOnce) {
  auto [ctx, cancel] = guard();
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  // 8000 values pass through 8 slots, so both sides are likely to block often.
  Chan<std::pair<int, int>> ch(8);  // (producer, sequence)
  std::vector<std::thread> producers, consumers;
  // One row per consumer and producer pair: consumer 2 and producer 3 use row 2 * 4 + 3 = 11, the
  // last. No two consumers share a row, so no lock is needed.
  std::vector<std::vector<int>> seen(kConsumers * kProducers);
  std::atomic<int> failed_sends{0};
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p, c = ctx] {
      for (int i = 0; i < kPerProducer; i++) {
        if (!ch.Send({p, i}, c)) failed_sends++;
      }
    });
  }
  for (int k = 0; k < kConsumers; k++) {
    consumers.emplace_back([&, k, c = ctx] {
      while (auto v = ch.Recv(c)) seen[k * kProducers + v->first].push_back(v->second);
    });
  }
  for (auto& t : producers) t.join();
  // Must follow the producer joins, or pending sends would fail. Closing lets the consumers drain
  // the queue and leave their loops.
  ch.Close();
  for (auto& t : consumers) t.join();
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(failed_sends.load(), 0);
  std::vector<int> count(kPerProducer * kProducers, 0);
  for (int k = 0; k < kConsumers; k++) {
    for (int p = 0; p < kProducers; p++) {
      const auto& got = seen[k * kProducers + p];
      // Each consumer sees one producer's values in the order they were sent.
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
      for (int i : got) count[p * kPerProducer + i]++;
    }
  }
  // Value 5 of producer 1 is counted at 2005. A lost value leaves a 0 and a duplicate a 2, so all
  // 8000 slots must be exactly 1.
  EXPECT_EQ(std::count(count.begin(), count.end(), 1), kPerProducer * kProducers);
  cancel();
}

}  // namespace
}  // namespace cv::base
