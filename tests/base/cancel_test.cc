/*
 * Exercises cancellation tokens: a background root that never cancels, and sources from
 * WithCancel, WithTimeout and WithDeadline whose cancel function ends their token and every
 * descendant. Err distinguishes an explicit cancel from an expired deadline, and whichever happens
 * first sticks. Callbacks registered with OnCancel run once on cancellation, or at once on the
 * calling thread if the token is already done. Children register one callback on their parent and
 * must unregister when cancelled or dropped, which CallbackCount observes. The last test races
 * cancel, deadline, waiting, registration and child creation for the thread sanitizer.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;

// Expected Err messages: the first for an explicit cancel, the second for a passed deadline.
constexpr const char* kCanceled = "context canceled";
constexpr const char* kDeadline = "context deadline exceeded";

TEST(CancelTest, BackgroundIsNeverCancelled) {
  CancelToken bg = CancelToken::Background();
  EXPECT_FALSE(bg.Cancelled());
  EXPECT_TRUE(bg.Err().ok());
  // WaitFor reports whether the token was cancelled within the wait, so an uncancellable token
  // gives false after the full 5ms.
  EXPECT_FALSE(bg.WaitFor(5ms));
  bool ran = false;
  // Background still issues a nonzero id and accepts its removal, but the callback can never run
  // and nothing stays counted.
  uint64_t id = bg.OnCancel([&] { ran = true; });
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(bg.RemoveCallback(id));
  EXPECT_FALSE(ran);
  EXPECT_EQ(bg.CallbackCount(), 0u);
}

TEST(CancelTest, CancelSetsErrorOnceAndWakesWaiters) {
  CancelSource src = WithCancel(CancelToken::Background());
  EXPECT_FALSE(src.token.Cancelled());
  EXPECT_TRUE(src.token.Err().ok());
  // The token is captured by value, so the waiter thread holds its own handle while blocked in
  // Wait.
  auto waiter = std::async(std::launch::async, [t = src.token] {
    t.Wait();
    return t.Err().message();
  });
  // The short sleep lets the waiter block first, so the wakeup path is usually what gets
  // exercised; either order must yield the same message.
  std::this_thread::sleep_for(5ms);
  src.cancel();
  // A second cancel must be a no-op that neither changes the error nor wakes anything again.
  src.cancel();
  EXPECT_EQ(waiter.get(), kCanceled);
  EXPECT_TRUE(src.token.Cancelled());
  // Once cancelled, WaitFor returns true without waiting, even for a zero duration.
  EXPECT_TRUE(src.token.WaitFor(0ns));
  EXPECT_TRUE(src.token.WaitFor(1h));
}

TEST(CancelTest, ParentCancelReachesChildrenNotTheOtherWay) {
  CancelSource parent = WithCancel(CancelToken::Background());
  CancelSource child = WithCancel(parent.token);
  CancelSource grandchild = WithCancel(child.token);
  CancelSource sibling = WithCancel(parent.token);

  // Cancellation flows only downward: grandchild follows child, while parent and sibling stay live
  // until parent itself is cancelled.
  child.cancel();
  EXPECT_TRUE(child.token.Cancelled());
  EXPECT_TRUE(grandchild.token.Cancelled());
  EXPECT_EQ(grandchild.token.Err().message(), kCanceled);
  EXPECT_FALSE(parent.token.Cancelled());
  EXPECT_FALSE(sibling.token.Cancelled());

  parent.cancel();
  EXPECT_TRUE(sibling.token.Cancelled());
  EXPECT_EQ(sibling.token.Err().message(), kCanceled);

  // A child made under a cancelled parent starts cancelled.
  CancelSource late = WithCancel(parent.token);
  EXPECT_TRUE(late.token.Cancelled());
  EXPECT_EQ(late.token.Err().message(), kCanceled);
}

TEST(CancelTest, ChildrenDoNotStayRegisteredInTheParent) {
  CancelSource parent = WithCancel(CancelToken::Background());
  for (int i = 0; i < 100; i++) {
    CancelSource child = WithCancel(parent.token);
    CancelSource timed = WithTimeout(parent.token, 1h);
    // Each live child, with or without a deadline, holds exactly one registration on the parent,
    // so two children give a count of 2 and cancelling both gives 0, every round.
    EXPECT_EQ(parent.token.CallbackCount(), 2u);
    child.cancel();
    timed.cancel();
    EXPECT_EQ(parent.token.CallbackCount(), 0u);
  }
  {
    // Dropped without being cancelled.
    CancelSource child = WithCancel(parent.token);
    // Destroying an uncancelled source must also drop its registration, or long-lived parents
    // would accumulate entries.
    EXPECT_EQ(parent.token.CallbackCount(), 1u);
  }
  EXPECT_EQ(parent.token.CallbackCount(), 0u);
  // A child kept alive only by its own token still unregisters when that goes.
  {
    // The source is a temporary gone at the end of this statement; only the copied token keeps the
    // child alive, and its destruction must still unregister.
    CancelToken t = WithCancel(parent.token).token;
    EXPECT_EQ(parent.token.CallbackCount(), 1u);
  }
  EXPECT_EQ(parent.token.CallbackCount(), 0u);
}

TEST(CancelTest, DeadlineCancelsWithItsOwnError) {
  auto start = Clock::now();
  CancelSource src = WithTimeout(CancelToken::Background(), 20ms);
  std::promise<std::string> fired;
  // The callback reads Err, so the error must already be set when callbacks run.
  src.token.OnCancel([&] { fired.set_value(src.token.Err().message()); });
  src.token.Wait();
  // Guards against the timer firing early.
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(src.token.Err().message(), kDeadline);
  EXPECT_EQ(fired.get_future().get(), kDeadline);
  src.cancel();  // after the deadline: changes nothing
  EXPECT_EQ(src.token.Err().message(), kDeadline);
}

TEST(CancelTest, PastDeadlineIsCancelledAtOnce) {
  // A deadline already in the past cancels during construction, with the deadline error.
  CancelSource src = WithDeadline(CancelToken::Background(), Clock::now() - 1s);
  EXPECT_TRUE(src.token.Cancelled());
  EXPECT_EQ(src.token.Err().message(), kDeadline);
}

TEST(CancelTest, CancelBeforeDeadlineWins) {
  CancelSource src = WithTimeout(CancelToken::Background(), 30ms);
  src.cancel();
  EXPECT_EQ(src.token.Err().message(), kCanceled);
  // Sleeping past the 30ms deadline shows a later timer expiry does not overwrite the earlier
  // cancel error.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(src.token.Err().message(), kCanceled);
}

TEST(CancelTest, EffectiveDeadlineIsTheEarlierOne) {
  // Parent's deadline first: the child ends with the parent, with the deadline error.
  CancelSource parent = WithTimeout(CancelToken::Background(), 20ms);
  CancelSource child = WithTimeout(parent.token, 1h);
  // The 10s bound only caps a hung test; the 20ms parent deadline ends the child first.
  EXPECT_TRUE(child.token.WaitFor(10s));
  EXPECT_EQ(child.token.Err().message(), kDeadline);

  // Child's deadline first: the parent lives on.
  CancelSource parent2 = WithTimeout(CancelToken::Background(), 1h);
  CancelSource child2 = WithTimeout(parent2.token, 20ms);
  EXPECT_TRUE(child2.token.WaitFor(10s));
  EXPECT_EQ(child2.token.Err().message(), kDeadline);
  EXPECT_FALSE(parent2.token.Cancelled());

  // A deadline parent cancelled explicitly passes "context canceled" down.
  CancelSource parent3 = WithTimeout(CancelToken::Background(), 1h);
  CancelSource child3 = WithCancel(parent3.token);
  // The parent's own error is what children inherit, so an explicit cancel passes kCanceled even
  // though a deadline was set.
  parent3.cancel();
  EXPECT_EQ(child3.token.Err().message(), kCanceled);
}

TEST(CancelTest, DeadlinesFireInTimeOrder) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<CancelSource> sources;
  // Registered latest-first so the timer must reorder them. The deadlines share one base far
  // enough ahead that all three are armed before the first one is due, even on a busy machine.
  const auto base = Clock::now() + 300ms;
  for (int i : {3, 2, 1}) {
    sources.push_back(WithDeadline(CancelToken::Background(), base + i * 25ms));
    sources.back().token.OnCancel([&, i] {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(i);
    });
  }
  // Wait returning does not mean callbacks finished, so poll up to about 5s for all three entries.
  for (auto& s : sources) s.token.Wait();
  // Waiters wake before the callbacks run; give the last one time to finish.
  for (int i = 0; i < 5000; i++) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (order.size() == 3) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard<std::mutex> lk(mu);
  // Firing order must follow deadline time, not registration order.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(CancelTest, Callbacks) {
  CancelSource src = WithCancel(CancelToken::Background());
  std::vector<int> ran;
  uint64_t a = src.token.OnCancel([&] { ran.push_back(1); });
  uint64_t b = src.token.OnCancel([&] { ran.push_back(2); });
  // A callback may use the token it is registered on, including registering another.
  uint64_t c = src.token.OnCancel([&] {
    ran.push_back(3);
    EXPECT_EQ(src.token.Err().message(), kCanceled);
    // Registering during cancellation returns 0 and runs the new callback immediately, so 4 lands
    // right after 3; a has already run and cannot be removed.
    EXPECT_EQ(src.token.OnCancel([&] { ran.push_back(4); }), 0u);
    EXPECT_FALSE(src.token.RemoveCallback(a));
  });
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(src.token.CallbackCount(), 3u);
  // Removal succeeds once; the second attempt finds nothing.
  EXPECT_TRUE(src.token.RemoveCallback(b));
  EXPECT_FALSE(src.token.RemoveCallback(b));
  src.cancel();
  src.cancel();
  // b was removed, so the run order is 1, 3, then 4 from inside c's callback.
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
  EXPECT_FALSE(src.token.RemoveCallback(c));
  EXPECT_EQ(src.token.CallbackCount(), 0u);

  // Registered after cancellation: runs at once, on this thread.
  std::thread::id where;
  EXPECT_EQ(src.token.OnCancel([&] { where = std::this_thread::get_id(); }), 0u);
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(CancelTest, PauseReportsWhetherTheTimeElapsed) {
  CancelSource src = WithCancel(CancelToken::Background());
  // Pause takes milliseconds and returns true when the full time elapsed; zero or negative
  // durations on a live token return true at once.
  EXPECT_TRUE(Pause(src.token, 0));
  EXPECT_TRUE(Pause(src.token, -5));
  auto start = Clock::now();
  EXPECT_TRUE(Pause(src.token, 20));
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_TRUE(Pause(CancelToken::Background(), 1));

  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    src.cancel();
  });
  // Cancellation after about 20ms must cut the minute-long pause short and return false.
  EXPECT_FALSE(Pause(src.token, 60'000));
  canceller.join();
  // A cancelled token makes Pause return false even for zero.
  EXPECT_FALSE(Pause(src.token, 0));
  EXPECT_FALSE(Pause(src.token, 10));
}

// Races for the thread sanitizer: every callback runs exactly once whoever wins.
TEST(CancelRaceTest, CancelAgainstWaitRegistrationAndParent) {
  for (int round = 0; round < 200; round++) {
    CancelSource parent = WithCancel(CancelToken::Background());
    // A deadline of 0 to 49 microseconds lets the timer sometimes beat the explicit cancels.
    CancelSource child = WithTimeout(parent.token, std::chrono::microseconds(round % 50));
    std::atomic<int> runs{0};
    std::atomic<int> removed{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { parent.cancel(); });
    threads.emplace_back([&] { child.cancel(); });
    threads.emplace_back([&] { child.token.Wait(); });
    threads.emplace_back([&] {
      for (int i = 0; i < 20; i++) {
        uint64_t id = child.token.OnCancel([&] { runs++; });
        // Every third id is removed when possible; an id of 0 means the callback already ran, so
        // each of the 20 callbacks counts once, as a run or a removal.
        if (i % 3 == 0 && id != 0 && child.token.RemoveCallback(id)) removed++;
      }
    });
    threads.emplace_back([&] {
      CancelSource grandchild = WithCancel(child.token);
      grandchild.token.Wait();
    });
    for (auto& t : threads) t.join();
    // When the deadline won, the callbacks run on the timer thread.
    for (int i = 0; i < 5000 && runs + removed < 20; i++) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(child.token.Cancelled());
    EXPECT_EQ(runs + removed, 20);
    // Whatever won, the child must have left no registration on the parent.
    EXPECT_EQ(parent.token.CallbackCount(), 0u);
  }
}

}  // namespace
}  // namespace tw
