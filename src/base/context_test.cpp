#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

std::string errText(const Context& ctx) {
  Status s = ctx.Err();
  return s.ok() ? "ok" : s.error().message();
}

// Generous bound for "returned promptly": far above the ~100 ms the contexts
// promise, far below the waits they cut short.
constexpr auto kPrompt = 10s;

TEST(ContextTest, BackgroundRunsUntilCancelled) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(errText(ctx), "ok");
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_EQ(ctx.Remaining(3s), Clock::duration(3s));
  EXPECT_FALSE(ctx.WaitFor(1ms));
  ctx.Cancel();
  ctx.Cancel();  // idempotent
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(errText(ctx), "context canceled");
  EXPECT_TRUE(ctx.token().stop_requested());
}

TEST(ContextTest, TimeoutEndsTheContextWithDeadlineExceeded) {
  Context ctx = Context::Background().WithTimeout(50ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(1h));
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(errText(ctx), "context deadline exceeded");
  EXPECT_EQ(ctx.Remaining(1h), Clock::duration::zero());
  // A passed deadline does not request the stop token.
  EXPECT_FALSE(ctx.token().stop_requested());
  // The first reason sticks: cancelling afterwards still reports the deadline.
  ctx.Cancel();
  EXPECT_EQ(errText(ctx), "context deadline exceeded");
}

TEST(ContextTest, ChildEndsAtTheEarlierOfItsAndItsParentsDeadline) {
  Context parent = Context::Background().WithTimeout(1h);
  Context longer = parent.WithTimeout(10h);
  Context shorter = parent.WithTimeout(1min);
  Context plain = parent.WithCancel();
  EXPECT_EQ(longer.Deadline(), parent.Deadline());
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  // A past deadline ends the child at once.
  Context past = parent.WithDeadline(Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(errText(past), "context deadline exceeded");
  EXPECT_FALSE(parent.Done());
  // Huge timeouts saturate instead of overflowing into the past.
  Context forever = Context::Background().WithTimeout(Clock::duration::max());
  EXPECT_FALSE(forever.Done());
  EXPECT_GT(forever.Remaining(0s), Clock::duration(24h * 365 * 100));
}

TEST(ContextTest, CancellingAParentReachesEveryDescendantButNotTheReverse) {
  Context root = Context::Background();
  Context child = root.WithTimeout(1h);
  Context grandchild = child.WithCancel();
  Context sibling = root.WithCancel();

  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(root.Done());

  std::atomic<int> callbacks{0};
  std::stop_callback on_stop(child.token(), [&callbacks] { ++callbacks; });
  root.Cancel();
  for (const Context* c : {&root, &child, &grandchild, &sibling}) {
    EXPECT_TRUE(c->Done());
    EXPECT_EQ(errText(*c), "context canceled");
  }
  EXPECT_EQ(callbacks.load(), 1);

  // A context derived from one that already ended is ended from the start.
  Context late = root.WithTimeout(1h);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(errText(late), "context canceled");
}

TEST(ContextTest, WaitForReturnsPromptlyWhenAnotherThreadCancels) {
  struct Case {
    const char* name;
    int cancel_depth;  // 0: the waited context itself; 1: its parent; 2: root
  };
  for (Case c : {Case{"self", 0}, Case{"parent", 1}, Case{"root", 2}}) {
    Context root = Context::Background();
    Context parent = root.WithTimeout(1h);
    Context waited = parent.WithCancel();
    const Context& target =
        c.cancel_depth == 0 ? waited : (c.cancel_depth == 1 ? parent : root);
    auto start = Clock::now();
    std::thread canceller([&target] {
      std::this_thread::sleep_for(100ms);
      target.Cancel();
    });
    // The longest possible wait must neither overflow nor block on.
    bool done = waited.WaitFor(Clock::duration::max());
    auto waited_for = Clock::now() - start;
    canceller.join();
    EXPECT_TRUE(done) << c.name;
    EXPECT_LT(waited_for, kPrompt) << c.name;
    EXPECT_EQ(errText(waited), "context canceled") << c.name;
  }
}

TEST(ContextTest, WaitForWithoutAnEndJustTimesOut) {
  Context ctx = Context::Background().WithCancel();
  EXPECT_FALSE(ctx.WaitFor(20ms));
  EXPECT_FALSE(ctx.Done());
  // Already ended: no wait at all.
  ctx.Cancel();
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(1h));
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST(ContextTest, ManyThreadsCancelAndDeriveAtOnce) {
  // Guards the forwarding callbacks against races between a parent being
  // cancelled and children being made or dropped (run under TSan in CI).
  for (int round = 0; round < 50; ++round) {
    Context root = Context::Background();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&root, &go] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 100; ++i) {
          Context child = root.WithTimeout(1h).WithCancel();
          child.WaitFor(0ms);
        }
      });
    }
    go = true;
    root.Cancel();
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(root.WithCancel().Done());
  }
}

}  // namespace
}  // namespace velmora
