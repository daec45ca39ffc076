/*
 * Tests Context: value lookup by key identity, cancellation flowing from parent to child only,
 * WithoutCancel, deadline and cancellation cutting SleepFor short, and a deregistered callback
 * staying silent.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

const ContextKey<std::string> kModule("module");
const ContextKey<std::string> kOther("other");

TEST(Context, ValuesAreImmutableAndTyped) {
  Context root;
  Context a = root.WithValue(kModule, std::string("a"));
  // b holds its own value under the same key without changing a.
  Context b = a.WithValue(kModule, std::string("b"));
  EXPECT_EQ(root.Value(kModule), nullptr);
  EXPECT_EQ(*a.Value(kModule), "a");
  EXPECT_EQ(*b.Value(kModule), "b");
  EXPECT_EQ(b.Value(kOther), nullptr);
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  // child2 is derived before the parent is cancelled, so its state is linked to the parent's and
  // cancel_parent reaches both it and its OnCancel callback.
  auto [child2, unused] = parent.WithCancel();
  int called = 0;
  auto reg = child2.OnCancel([&] { ++called; });
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  EXPECT_EQ(called, 1);
  EXPECT_TRUE(child2.Err()->Is(Canceled()));
  // Registering on a cancelled context runs at once.
  auto reg2 = child2.OnCancel([&] { ++called; });
  EXPECT_EQ(called, 2);
}

TEST(Context, WithoutCancelKeepsValuesDropsCancellation) {
  auto [c, cancel] = Context().WithValue(kModule, std::string("m")).WithTimeout(std::chrono::hours(1));
  cancel();
  Context d = c.WithoutCancel();
  EXPECT_FALSE(d.Done());
  EXPECT_FALSE(d.Deadline().has_value());
  EXPECT_EQ(*d.Value(kModule), "m");
}

TEST(Context, DeadlineAndSleep) {
  auto [c, cancel] = Context().WithTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(c.SleepFor(std::chrono::seconds(5)));  // cut short by the deadline
  EXPECT_TRUE(c.Done());
  EXPECT_TRUE(c.Err()->Is(DeadlineExceeded()));

  auto [d, cancel_d] = Context().WithCancel();
  // Cancelling from another thread after 10ms wakes the SleepFor below through the state's
  // condition variable.
  std::thread t([cancel = cancel_d] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  EXPECT_FALSE(d.SleepFor(std::chrono::seconds(5)));  // woken by cancellation
  t.join();
  EXPECT_TRUE(Context().SleepFor(std::chrono::milliseconds(1)));
}

TEST(Context, DeregisteredCallbackNeverRuns) {
  auto [c, cancel] = Context().WithCancel();
  std::atomic<int> n{0};
  {
    // reg is destroyed at the end of this scope, removing the callback before cancel() runs.
    auto reg = c.OnCancel([&] { ++n; });
  }
  cancel();
  EXPECT_EQ(n.load(), 0);
}

}  // namespace
}  // namespace base
