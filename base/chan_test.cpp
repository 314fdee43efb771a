/*
 * Exercises the channel and the notifier with real threads: hand-over, buffering, closing, timing
 * out and waking. The blocking tests start their threads, sleep briefly so that these can reach
 * the blocking call, then act from the main thread and join before reading the results. Counters
 * shared between threads are atomic.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, RendezvousSendWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  // EXPECT_TRUE runs on this thread, and sent is set only after Send returns, so it shows whether
  // the sender is still blocked.
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());  // nobody has taken it yet
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  ch.Close();
  // Refused because of the close, not for lack of room: two of the three slots are taken.
  EXPECT_FALSE(ch.Send(3));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChanTest, CloseWakesBlockedSendersAndReceiversWithReason) {
  for (bool with_reason : {false, true}) {
    Chan<int> full(1);
    ASSERT_TRUE(full.Send(0));
    Chan<int> rendezvous(0);
    Chan<int> empty(0);
    std::atomic<int> failed_sends{0}, empty_recvs{0};
    std::vector<std::thread> threads;
    // Three rounds start two senders and one receiver each, hence 6 failed sends and 3 empty
    // receives below.
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] { failed_sends += !full.Send(1); });
      threads.emplace_back([&] { failed_sends += !rendezvous.Send(1); });
      threads.emplace_back([&] { empty_recvs += !empty.Recv().has_value(); });
    }
    std::this_thread::sleep_for(20ms);
    Error reason = with_reason ? NewError("demux failed") : Error{};
    full.Close(reason);
    rendezvous.Close(reason);
    empty.Close(reason);
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed_sends.load(), 6);
    EXPECT_EQ(empty_recvs.load(), 3);
    // Without a reason this holds only if Reason() is empty too, since Is matches an empty target
    // to an empty error alone.
    EXPECT_TRUE(Is(empty.Reason(), reason));
    EXPECT_EQ(full.Recv(), 0);                   // what was buffered before the close is still there
    EXPECT_EQ(rendezvous.Recv(), std::nullopt);  // an untaken hand-over is dropped
  }
}

TEST(ChanTest, CloseKeepsFirstReason) {
  Chan<int> ch(0);
  Error first = NewError("first");
  ch.Close(first);
  ch.Close(NewError("second"));
  EXPECT_TRUE(Is(ch.Reason(), first));
  EXPECT_TRUE(ch.Closed());
}

TEST(ChanTest, ManyProducersAndConsumersDeliverEachValueOnce) {
  for (size_t cap : {0u, 1u, 16u}) {
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 4;
    // One counter for each value: producer p sends p * 2000 + i, so the values run from 0 to 7999
    // without overlap.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::vector<std::thread> consumers, producers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) seen[*v]++;
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
      });
    }
    for (auto& t : producers) t.join();
    // Closing must wait for the producers, whose sends would fail otherwise; it also ends the
    // consumers' loops once the channel is drained.
    ch.Close();
    for (auto& t : consumers) t.join();
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
  }
}

TEST(ChanTest, RecvForTimesOut) {
  Chan<int> ch(0);
  bool timed_out = false;
  EXPECT_EQ(ch.RecvFor(5ms, &timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
  ch.Close();
  // timed_out is still true from the first call, so this also checks that RecvFor resets it.
  EXPECT_EQ(ch.RecvFor(5ms, &timed_out), std::nullopt);
  EXPECT_FALSE(timed_out);
}

TEST(NotifierTest, NotifiesEveryWaiterOnce) {
  Notifier n;
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      n.Wait();
      ++woken;
    });
  EXPECT_FALSE(n.Notified());
  EXPECT_TRUE(n.Notify());
  EXPECT_FALSE(n.Notify());
  // A waiter that reaches Wait() only after Notify() must return as well, or this join would hang.
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(n.WaitFor(1ms));
}

}  // namespace
}  // namespace base
