// Serial queues: one block at a time, in order, off the main thread; sync waits; the end drains.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/SerialQueue.h"

namespace pf = platform::foundation;

namespace {

TEST(SerialQueue, RunsBlocksOneAtATimeInOrderOnItsOwnThread) {
  pf::SerialQueue queue("test.serial");
  EXPECT_EQ(queue.label(), "test.serial");
  std::vector<int> order;
  // Goes above 1 only when two blocks run at once. It is atomic so that the check still works if
  // they do.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false}, onMain{false};
  std::set<std::thread::id> threads;
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      if (++inside > 1) overlapped = true;
      if (pf::isMainThread()) onMain = true;
      threads.insert(std::this_thread::get_id());
      order.push_back(i);
      --inside;
    });
  }
  // An empty sync serves as a barrier: once it returns, all 200 blocks have finished and the plain
  // containers can be read here.
  queue.sync([] {});
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(onMain);
  EXPECT_EQ(threads.size(), 1u);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, SyncWaitsForTheBlockAndEverythingBefore) {
  pf::SerialQueue queue("test.sync");
  std::atomic<bool> earlier{false};
  queue.async([&] {
    // The delay exposes a sync that jumps ahead, as it would find earlier still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    earlier = true;
  });
  bool sawEarlier = false, ran = false;
  queue.sync([&] {
    sawEarlier = earlier;
    ran = true;
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(sawEarlier);
}

TEST(SerialQueue, SyncFromItsOwnBlockRunsInPlace) {
  pf::SerialQueue queue("test.reentrant");
  bool inner = false;
  // If the inner call queued its block and waited, the queue's thread would wait for itself
  // forever.
  queue.sync([&] { queue.sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(SerialQueue, DestructionRunsWhatIsQueuedThenEnds) {
  std::atomic<int> ran{0};
  // Each block holds a copy of owner, so watch expires only when the queue has destroyed the
  // blocks as well as run them.
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owner;
  {
    pf::SerialQueue queue("test.drain");
    for (int i = 0; i < 20; ++i) {
      queue.async([&ran, owner] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
      });
    }
    // A block queued by a running block during the drain still runs.
    queue.async([&] { queue.async([&] { ++ran; }); });
    owner.reset();
  }
  // Twenty counted blocks and the one queued from inside the last block.
  EXPECT_EQ(ran, 21);
  EXPECT_TRUE(watch.expired());
}

TEST(SerialQueue, AsyncFromManyThreadsLosesNothing) {
  pf::SerialQueue queue("test.many");
  int total = 0;  // touched only on the queue
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) queue.async([&] { ++total; });
    });
  }
  for (auto& poster : posters) poster.join();
  int seen = 0;
  // The total is read on the queue, behind all 8 * 500 increments, so it needs no lock.
  queue.sync([&] { seen = total; });
  EXPECT_EQ(seen, 4000);
}

}  // namespace
