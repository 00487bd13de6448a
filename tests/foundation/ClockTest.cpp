// The real clock on the GLib main loop: main queue, delayed work, timers, run and quit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/MainLoop.h"

namespace pf = platform::foundation;

namespace {

class RealClock : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test waits on the loop while
  // another clock is installed.
  void SetUp() override { ASSERT_EQ(pf::currentClock(), pf::realClock()); }
  pf::Clock& clock = *pf::realClock();
};

TEST_F(RealClock, WallAndMonotonicTime) {
  // std::time gives whole seconds, hence the wide tolerance.
  EXPECT_NEAR(clock.now(), static_cast<double>(std::time(nullptr)), 2.0);
  double a = clock.uptime();
  clock.sleep(0.02);
  double b = clock.uptime();
  EXPECT_GE(b - a, 0.019);
}

TEST_F(RealClock, MainAsyncFromAnyThreadRunsInOrderOnTheMainThread) {
  EXPECT_TRUE(pf::isMainThread());
  std::vector<int> order;
  // Atomic because a block running on the wrong thread, the very failure looked for, would write
  // it from there. The vector needs no lock as long as the blocks do run on the main thread.
  std::atomic<bool> allOnMain{true};
  bool workerIsMain = true;
  std::thread worker([&] {
    workerIsMain = pf::isMainThread();
    for (int i = 0; i < 100; ++i) {
      pf::mainAsync([&, i] {
        if (!pf::isMainThread()) allOnMain = false;
        order.push_back(i);
      });
    }
  });
  // All 100 blocks are queued before the loop first turns, so the order seen is the order of
  // queueing.
  worker.join();
  EXPECT_FALSE(workerIsMain);
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return order.size() == 100; }, 10));
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// Answers of other programs may be reused within one stretch of the main loop's work: the
// stretch holds within one callback and ends with the next turn and with any sleep there.
TEST_F(RealClock, AStretchEndsWithTheNextTurnAndWithASleep) {
  EXPECT_EQ(pf::MainLoop::stretch(), 0u) << "outside the running loop nothing is one stretch";
  std::vector<std::uint64_t> seen;
  bool done = false;
  pf::mainAsync([&] {
    seen.push_back(pf::MainLoop::stretch());
    seen.push_back(pf::MainLoop::stretch());
    clock.sleep(0.001);
    seen.push_back(pf::MainLoop::stretch());
    // Queued from inside a running block, so it cannot run before the next turn.
    pf::mainAsync([&] {
      seen.push_back(pf::MainLoop::stretch());
      done = true;
    });
  });
  // Starts at 1 so that the 0 expected below must come from the call.
  std::uint64_t offLoop = 1;
  std::thread([&] { offLoop = pf::MainLoop::stretch(); }).join();
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return done; }, 10));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[0], 0u);
  EXPECT_EQ(seen[0], seen[1]) << "one callback is one stretch";
  EXPECT_NE(seen[2], seen[1]) << "a sleep ends the stretch";
  EXPECT_NE(seen[3], seen[2]) << "the next turn is another stretch";
  EXPECT_EQ(offLoop, 0u) << "another thread shares no stretch";
}

// A step of long work queued behind: what else is ready runs first, even when queued later.
TEST_F(RealClock, AsyncBehindRunsAfterWhatElseIsReady) {
  std::vector<std::string> order;
  pf::mainAsyncBehind([&] { order.push_back("behind"); });
  pf::mainAsync([&] { order.push_back("first"); });
  pf::mainAsync([&] { order.push_back("second"); });
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return order.size() == 3; }, 10));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "behind"}));
}

TEST_F(RealClock, AsyncNeverRunsInsideTheCall) {
  bool ran = false;
  pf::mainAsync([&] { ran = true; });
  // The loop has not turned since the block was queued, so a true here would mean that mainAsync
  // ran it on the spot.
  EXPECT_FALSE(ran);
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return ran; }, 10));
}

TEST_F(RealClock, AsyncAfterWaitsAndHonoursCancel) {
  double start = clock.uptime();
  double ranAt = 0;
  bool cancelledRan = false;
  pf::mainAsyncAfter(0.05, [&] { ranAt = clock.uptime(); });
  auto cancelled = pf::mainAsyncAfter(0.01, [&] { cancelledRan = true; });
  // Cancelled from another thread and joined before the loop runs, so the block cannot have fired
  // first. It was due at 10 ms and the loop runs until the 50 ms block, long enough for a lost
  // cancel to show.
  std::thread([cancelled] { cancelled->cancel(); }).join();
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return ranAt > 0; }, 10));
  EXPECT_GE(ranAt - start, 0.045);
  EXPECT_FALSE(cancelledRan);
}

TEST_F(RealClock, RepeatingTimerFiresUntilInvalidated) {
  int fired = 0;
  // Watches the timer without keeping it alive, which shows who else holds it.
  std::weak_ptr<pf::Timer> weak;
  {
    auto timer = clock.scheduledTimer(0.01, true, [&] { ++fired; });
    weak = timer;
  }
  // The run loop keeps the timer, though nobody else holds it.
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return fired >= 3; }, 10));
  auto timer = weak.lock();
  ASSERT_TRUE(timer);
  EXPECT_TRUE(timer->isValid());
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  int atInvalidate = fired;
  timer.reset();
  // After invalidate the loop has let go too, so dropping the last local pointer destroys the
  // timer.
  EXPECT_TRUE(weak.expired());
  // The condition is never true, so this just turns the loop for 50 ms, about five periods in
  // which a live timer would fire again.
  pf::MainLoop::runUntil([] { return false; }, 0.05);
  EXPECT_EQ(fired, atInvalidate);
}

TEST_F(RealClock, OneShotTimerFiresOnce) {
  int fired = 0;
  std::weak_ptr<pf::Timer> weak = clock.scheduledTimer(0.01, false, [&] { ++fired; });
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return fired == 1; }, 10));
  pf::MainLoop::runUntil([] { return false; }, 0.05);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(weak.expired());  // spent: the run loop let go of it
}

TEST_F(RealClock, TimerInvalidatedFromItsOwnBlock) {
  int fired = 0;
  std::shared_ptr<pf::Timer> timer;
  // The block captures the pointer by reference because it is assigned only when scheduledTimer
  // returns. That is early enough, since the block runs only once the loop turns.
  timer = clock.scheduledTimer(0.005, true, [&] {
    if (++fired == 2) timer->invalidate();
  });
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return !timer->isValid(); }, 10));
  pf::MainLoop::runUntil([] { return false; }, 0.03);
  EXPECT_EQ(fired, 2);
}

TEST_F(RealClock, RunReturnsAfterQuit) {
  bool ran = false;
  // Quitting starts from a queued block, so the loop is certainly running by then. A quit before
  // run would have no effect, and run would never return.
  pf::mainAsync([&] {
    ran = true;
    std::thread([] { pf::MainLoop::quit(); }).detach();  // quit is callable from any thread
  });
  pf::MainLoop::run();
  EXPECT_TRUE(ran);
  pf::MainLoop::quit();  // nothing running: no effect
}

TEST_F(RealClock, RunUntilNoticesConditionsSetElsewhere) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done = true;
  });
  // The worker only sets a flag and does not wake the loop, so runUntil has to look at its
  // condition again by itself. When time runs out first it returns false.
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return done.load(); }, 10));
  worker.join();
  EXPECT_FALSE(pf::MainLoop::runUntil([] { return false; }, 0.02));
}

}  // namespace
