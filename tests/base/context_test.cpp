#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

std::string errText(const Context& ctx) {
  auto st = ctx.err();
  return st ? "" : st.error().message;
}

TEST(Context, backgroundNeverEndsAndIgnoresCancel) {
  Context ctx = background();
  ctx.cancel();
  EXPECT_FALSE(ctx.done());
  EXPECT_TRUE(ctx.err());
  EXPECT_FALSE(ctx.deadline());
  EXPECT_FALSE(ctx.waitFor(20ms));
  bool ran = false;
  auto reg = ctx.onDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, cancelEndsTheContextAndEveryChildButNotTheParent) {
  Context root = withCancel(background());
  Context child = withCancel(root);
  Context grandchild = withTimeout(child, 1h);
  Context sibling = withCancel(root);

  child.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(errText(grandchild), "context canceled");
  EXPECT_TRUE(isCanceled(grandchild.err().error()));
  EXPECT_FALSE(isDeadlineExceeded(grandchild.err().error()));

  root.cancel();
  EXPECT_TRUE(sibling.done());
}

TEST(Context, theFirstReasonStays) {
  Context ctx = withTimeout(background(), 30ms);
  ASSERT_TRUE(ctx.waitFor(5s));
  ctx.cancel();
  EXPECT_EQ(errText(ctx), "context deadline exceeded");
  EXPECT_TRUE(isDeadlineExceeded(ctx.err().error()));
}

TEST(Context, aChildOfAnEndedParentIsBornEnded) {
  Context parent = withCancel(background());
  parent.cancel();
  for (const Context& child : {withCancel(parent), withTimeout(parent, 1h)}) {
    EXPECT_TRUE(child.done());
    EXPECT_EQ(errText(child), "context canceled");
  }
  EXPECT_EQ(errText(withTimeout(background(), -1s)), "context deadline exceeded");
}

TEST(Context, theEarlierDeadlineOfParentAndChildHolds) {
  auto base = Clock::now();
  Context parent = withDeadline(background(), base + 500ms);
  Context longer = withDeadline(parent, base + 1h);
  Context shorter = withDeadline(parent, base + 20ms);
  EXPECT_EQ(longer.deadline(), parent.deadline());
  EXPECT_EQ(shorter.deadline(), base + 20ms);

  ASSERT_TRUE(shorter.waitFor(5s));
  auto shorterEnded = Clock::now();
  EXPECT_GE(shorterEnded, base + 20ms);
  EXPECT_EQ(errText(shorter), "context deadline exceeded");
  if (shorterEnded < *parent.deadline()) {
    EXPECT_FALSE(parent.done());
  }

  ASSERT_TRUE(longer.waitFor(5s));
  EXPECT_GE(Clock::now(), *parent.deadline());
  EXPECT_EQ(errText(longer), "context deadline exceeded");
}

// Blocking code relies on the callback firing at the deadline even when
// nobody asks done().
TEST(Context, onDoneFiresAtTheDeadlineWithoutPolling) {
  Context ctx = withTimeout(background(), 50ms);
  std::promise<Clock::time_point> fired;
  auto reg = ctx.onDone([&] { fired.set_value(Clock::now()); });
  auto firedAt = fired.get_future();
  ASSERT_EQ(firedAt.wait_for(5s), std::future_status::ready);
  EXPECT_GE(firedAt.get(), *ctx.deadline());
}

TEST(Context, onDoneRunsOnceAtOnceWhenEndedAndNeverAfterRemoval) {
  Context ctx = withCancel(background());
  std::atomic<int> kept{0};
  std::atomic<int> removed{0};
  auto keep = ctx.onDone([&] { ++kept; });
  {
    auto drop = ctx.onDone([&] { ++removed; });
  }
  std::thread([&] { ctx.cancel(); }).join();
  ctx.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);

  int late = 0;
  auto after = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, waitForWakesWhenAnotherThreadCancels) {
  Context ctx = withCancel(background());
  auto start = Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
  EXPECT_FALSE(withCancel(background()).waitFor(10ms));
}

// Contexts dropped before their deadline must leave the shared timer sound,
// and it must still serve the ones that remain.
TEST(Context, manyShortLivedDeadlinesFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Context ctx = withTimeout(background(), std::chrono::microseconds((i * 37 + t) % 3000));
        if (i % 2 == 0 && ctx.waitFor(1s)) ++ended;
        if (i % 3 == 0) ctx.cancel();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ended, 400);
  EXPECT_TRUE(withTimeout(background(), 10ms).waitFor(5s));
}

}  // namespace
}  // namespace qm
