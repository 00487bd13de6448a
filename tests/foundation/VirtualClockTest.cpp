// Virtual time: order, cancellation, timers and work posted from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"

namespace pf = platform::foundation;

namespace {

// A whole number of seconds, so adding whole delays stays exact in a double and the tests may
// compare times with ==.
constexpr double kStart = 1'700'000'000.0;

TEST(VirtualClock, RunsDueWorkInTimeOrderAtItsDueTime) {
  pf::VirtualClock clock(kStart);
  std::vector<std::pair<int, double>> ran;
  // tag is copied because the work runs after this lambda has returned, when a reference to its
  // parameter would dangle.
  auto at = [&](double delay, int tag) {
    clock.asyncAfter(delay, std::make_shared<pf::WorkItem>([&, tag] { ran.push_back({tag, clock.now()}); }));
  };
  at(3, 3);
  at(1, 1);
  at(2, 21);
  at(2, 22);  // same moment: runs after the one scheduled first
  at(9, 9);
  // Queued last but due at once, at kStart, so it comes first in the expected list.
  clock.async([&] { ran.push_back({0, clock.now()}); });

  // The window ends at kStart + 5, which leaves only the item due at 9. The later advance of 4
  // lands exactly on 9 and still runs it, so the end of a window is included.
  clock.advance(5);
  std::vector<std::pair<int, double>> expected{
      {0, kStart}, {1, kStart + 1}, {21, kStart + 2}, {22, kStart + 2}, {3, kStart + 3}};
  EXPECT_EQ(ran, expected);
  EXPECT_DOUBLE_EQ(clock.now(), kStart + 5);
  EXPECT_EQ(clock.pendingCount(), 1u);
  clock.advance(4);
  EXPECT_EQ(ran.back().first, 9);
  EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(VirtualClock, CancelledItemNeverRuns) {
  pf::VirtualClock clock;
  bool ran = false;
  auto item = std::make_shared<pf::WorkItem>([&] { ran = true; });
  clock.asyncAfter(0.3, item);
  EXPECT_EQ(clock.pendingCount(), 1u);
  item->cancel();
  EXPECT_TRUE(item->isCancelled());
  EXPECT_EQ(clock.pendingCount(), 0u);
  clock.advance(1);
  EXPECT_FALSE(ran);
}

// The debounce pattern: each new event cancels the pending call and schedules another.
TEST(VirtualClock, DebounceRunsOnceAfterTheLastEvent) {
  pf::VirtualClock clock(kStart);
  std::shared_ptr<pf::WorkItem> pending;
  std::vector<double> calls;
  auto event = [&] {
    if (pending) pending->cancel();
    pending = std::make_shared<pf::WorkItem>([&] { calls.push_back(clock.now()); });
    clock.asyncAfter(0.3, pending);
  };
  // Events come at 0, 0.1, 0.2, 0.3 and 0.4. A step of 0.1 is shorter than the 0.3 delay, so each
  // pending call but the last is cancelled before it is due; the last runs at 0.4 + 0.3 = 0.7.
  for (int i = 0; i < 5; ++i) {
    event();
    clock.advance(0.1);
  }
  clock.advance(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NEAR(calls[0], kStart + 0.7, 1e-5);  // tenths add up inexactly at this magnitude
}

TEST(VirtualClock, WorkScheduledWhileAdvancingRunsWhenDueWithinTheWindow) {
  pf::VirtualClock clock(kStart);
  std::vector<double> ran;
  // Delays set inside this item count from its own due time, kStart + 1: the async block runs at +
  // 1, the next at + 2, and the last at + 6. That is past the window's end at + 3, so it waits for
  // the second advance.
  clock.asyncAfter(1, std::make_shared<pf::WorkItem>([&] {
                     ran.push_back(clock.now());
                     clock.asyncAfter(1, std::make_shared<pf::WorkItem>([&] { ran.push_back(clock.now()); }));
                     clock.asyncAfter(5, std::make_shared<pf::WorkItem>([&] { ran.push_back(clock.now()); }));
                     clock.async([&] { ran.push_back(clock.now()); });
                   }));
  clock.advance(3);
  EXPECT_EQ(ran, (std::vector<double>{kStart + 1, kStart + 1, kStart + 2}));
  EXPECT_EQ(clock.pendingCount(), 1u);
  clock.advance(3);
  EXPECT_EQ(ran.back(), kStart + 6);
}

TEST(VirtualClock, RepeatingTimerRearmsUntilInvalidated) {
  pf::VirtualClock clock(kStart);
  std::vector<double> fired;
  auto timer = clock.scheduledTimer(1, true, [&] { fired.push_back(clock.now()); });
  EXPECT_TRUE(timer->isValid());
  EXPECT_DOUBLE_EQ(timer->interval(), 1);
  // 3.5 seconds cover the firings at 1, 2 and 3. The timer keeps one entry pending at a time, here
  // the one for 4.
  clock.advance(3.5);
  EXPECT_EQ(fired, (std::vector<double>{kStart + 1, kStart + 2, kStart + 3}));
  EXPECT_EQ(clock.pendingCount(), 1u);
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  EXPECT_EQ(clock.pendingCount(), 0u);
  clock.advance(10);
  EXPECT_EQ(fired.size(), 3u);
}

TEST(VirtualClock, OneShotTimerFiresOnceAndIsSpent) {
  pf::VirtualClock clock;
  int fired = 0;
  bool validInside = true;
  // Declared before the call because the callback reads it by reference when it fires, after the
  // assignment is done.
  std::shared_ptr<pf::Timer> timer;
  timer = clock.scheduledTimer(2, false, [&] {
    ++fired;
    validInside = timer->isValid();
  });
  clock.advance(1.9);
  EXPECT_EQ(fired, 0);
  clock.advance(10);
  EXPECT_EQ(fired, 1);
  // A one-shot timer is already invalid while its callback runs.
  EXPECT_FALSE(validInside);
  EXPECT_FALSE(timer->isValid());
  EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(VirtualClock, TimerMayInvalidateItselfAndReleasesWhatItHeld) {
  pf::VirtualClock clock;
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owner;
  int fired = 0;
  std::shared_ptr<pf::Timer> timer;
  // Copying owner makes the callback its only holder after the reset below, so watch expires only
  // if invalidating from inside the callback also frees the callback.
  timer = clock.scheduledTimer(1, true, [&, owner] {
    if (++fired == 2) timer->invalidate();
  });
  owner.reset();
  clock.advance(5);
  EXPECT_EQ(fired, 2);
  EXPECT_TRUE(watch.expired());
}

TEST(VirtualClock, ScheduledTimerOutlivesItsLastReference) {
  pf::VirtualClock clock;
  int fired = 0;
  // Only a weak reference is kept here, so the clock has to own the timer while it is scheduled.
  // The pointer from lock() dies with its statement, so the timer is gone by the last check.
  std::weak_ptr<pf::Timer> weak = clock.scheduledTimer(1, true, [&] { ++fired; });
  clock.advance(3);
  EXPECT_EQ(fired, 3);
  ASSERT_FALSE(weak.expired());
  weak.lock()->invalidate();
  EXPECT_TRUE(weak.expired());
}

TEST(VirtualClock, SleepMovesTimeWithoutRunningAnything) {
  pf::VirtualClock clock(kStart);
  bool ran = false;
  clock.asyncAfter(1, std::make_shared<pf::WorkItem>([&] { ran = true; }));
  double up = clock.uptime();
  clock.sleep(5);
  EXPECT_FALSE(ran);
  EXPECT_DOUBLE_EQ(clock.now(), kStart + 5);
  EXPECT_DOUBLE_EQ(clock.uptime(), up + 5);
  clock.runPending();  // overdue work runs without time moving
  EXPECT_TRUE(ran);
  EXPECT_DOUBLE_EQ(clock.now(), kStart + 5);
}

TEST(VirtualClock, RunUntilDrainsBlocksPostedFromOtherThreads) {
  pf::ScopedVirtualClock clock;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> count{0};
  std::atomic<bool> allOnMain{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The blocks run on the thread that is inside runUntil, so seen needs no lock. t and i are
        // copied because the loops may have moved on by then.
        pf::mainAsync([&, t, i] {
          if (!pf::isMainThread()) allOnMain = false;
          seen[t].push_back(i);
          ++count;
        });
      }
    });
  }
  // EXPECT rather than ASSERT: an early return would skip the joins, and destroying a joinable
  // std::thread ends the process.
  EXPECT_TRUE(clock->runUntil([&] { return count == kThreads * kEach; }, 10));
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(allOnMain);
  for (const auto& order : seen) {
    ASSERT_EQ(order.size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(order[i], i);  // each thread's blocks stay in order
  }
  EXPECT_FALSE(clock->runUntil([] { return false; }, 0.05));
}

TEST(VirtualClock, ScopedClockInstallsAndRestores) {
  auto before = pf::currentClock();
  {
    pf::ScopedVirtualClock clock;
    EXPECT_EQ(pf::currentClock().get(), &*clock);
    EXPECT_EQ(&pf::clock(), &*clock);
    bool ran = false;
    auto item = pf::mainAsyncAfter(2, [&] { ran = true; });
    clock->advance(2);
    EXPECT_TRUE(ran);
    {
      pf::ScopedVirtualClock inner;
      EXPECT_EQ(&pf::clock(), &*inner);
    }
    EXPECT_EQ(&pf::clock(), &*clock);
  }
  EXPECT_EQ(pf::currentClock(), before);
}

TEST(VirtualClock, DestroyingTheClockDropsUnrunWork) {
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owner;
  std::shared_ptr<pf::Timer> timer;
  {
    pf::VirtualClock clock;
    clock.async([owner] {});
    timer = clock.scheduledTimer(1, true, [owner] {});
    // From here only the two queued blocks hold the int. The timer object outlives the clock, so
    // watch also shows that the timer's block was released.
    owner.reset();
  }
  EXPECT_FALSE(timer->isValid());
  EXPECT_TRUE(watch.expired());
  timer->invalidate();  // harmless once the clock is gone
}

}  // namespace
