#include "base/signal.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(Signal, raisesWhilePendingCollapseIntoOne) {
  Signal s;
  EXPECT_FALSE(s.tryTake());
  s.raise();
  s.raise();
  s.raise();
  EXPECT_TRUE(s.tryTake());
  EXPECT_FALSE(s.tryTake());
}

TEST(Signal, waitAnyTakesTheFirstPendingInListOrder) {
  Signal a, b, c;
  std::array<Signal*, 3> all{&a, &b, &c};
  c.raise();
  b.raise();
  auto first = waitAny(all, kNoDeadline, background());
  EXPECT_EQ(first.wake, Wake::Taken);
  EXPECT_EQ(first.index, 1u);
  auto second = waitAny(all, Clock::now(), background());
  EXPECT_EQ(second.wake, Wake::Taken);
  EXPECT_EQ(second.index, 2u);
  EXPECT_EQ(waitAny(all, Clock::now(), background()).wake, Wake::Deadline);
}

TEST(Signal, anEndedContextLeavesPendingSignalsForTheNextWaiter) {
  Signal s;
  std::array<Signal*, 1> one{&s};
  s.raise();
  Context ended = withCancel(background());
  ended.cancel();
  EXPECT_EQ(waitAny(one, kNoDeadline, ended).wake, Wake::ContextDone);
  EXPECT_TRUE(s.tryTake());
}

TEST(Signal, waitAnyWakesOnRaiseFromAnotherThread) {
  Signal idle, raised;
  std::array<Signal*, 2> both{&idle, &raised};
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    raised.raise();
  });
  auto start = Clock::now();
  auto woke = waitAny(both, start + 10s, background());
  raiser.join();
  EXPECT_EQ(woke.wake, Wake::Taken);
  EXPECT_EQ(woke.index, 1u);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(raised.tryTake());
}

TEST(Signal, waitAnyEndsAtItsDeadlineOrTheContexts) {
  Signal s;
  std::array<Signal*, 1> one{&s};

  auto start = Clock::now();
  EXPECT_EQ(waitAny(one, start + 60ms, background()).wake, Wake::Deadline);
  EXPECT_GE(Clock::now() - start, 60ms);

  start = Clock::now();
  EXPECT_EQ(waitAny(one, kNoDeadline, withTimeout(background(), 60ms)).wake, Wake::ContextDone);
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_LT(Clock::now() - start, 5s);

  Context ctx = withCancel(background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  start = Clock::now();
  EXPECT_EQ(waitAny(one, start + 10s, ctx).wake, Wake::ContextDone);
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
}

TEST(Signal, aWaiterNeverSleepsThroughARaise) {
  Signal s;
  std::array<Signal*, 1> one{&s};
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread taker([&] {
    while (!stop) {
      if (waitAny(one, Clock::now() + 5s, background()).wake == Wake::Taken) ++rounds;
    }
  });
  for (int i = 0; i < 200; ++i) {
    int before = rounds;
    s.raise();
    auto limit = Clock::now() + 5s;
    while (rounds == before && Clock::now() < limit) std::this_thread::yield();
    ASSERT_GT(rounds, before) << "raise " << i << " was not seen";
  }
  stop = true;
  s.raise();
  taker.join();
}

}  // namespace
}  // namespace qm
