// Virtual time for tests: one queue ordered by due time, run by hand.
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/Clock.h"

namespace platform::foundation {

namespace {

using Block = std::function<void()>;
// Due time, then order of scheduling, so blocks due at the same moment run first-in first-out.
using Key = std::pair<double, std::uint64_t>;

class VirtualTimer;

struct Entry {
  Block block;
  std::shared_ptr<WorkItem> item;
  std::shared_ptr<VirtualTimer> timer;
};

// The clock's state, kept apart from the (private) VirtualQueue so its timers can reach it.
struct VirtualQueue {
  explicit VirtualQueue(double start) : now(start), start(start) {}

  mutable std::mutex mutex;
  std::condition_variable posted;
  double now;
  const double start;
  // How far the wall clock was set away from the course of time.
  double wallStep = 0;
  std::uint64_t nextSequence = 0;
  std::map<Key, Entry> queue;

  // Callers hold `mutex`.
  Key enqueueLocked(double due, Entry entry) {
    Key key{due, nextSequence++};
    queue.emplace(key, std::move(entry));
    return key;
  }

  void post(double delay, Entry entry) {
    {
      std::lock_guard lock(mutex);
      enqueueLocked(now + (delay > 0 ? delay : 0), std::move(entry));
    }
    posted.notify_all();
  }

  bool hasDueLocked() const { return !queue.empty() && queue.begin()->first.first <= now; }

  // Runs entries due by `limit` (by the current time when absent) in order, one at a time and
  // without the lock, so blocks may schedule more work, cancel or post from other threads.
  void runDue(std::optional<double> limit);
};

// Uptime counts from an origin of its own, apart from the wall clock, as the real one does.
constexpr double kUptimeOrigin = 10'000.0;

double effectiveInterval(double interval, bool repeats) {
  if (repeats && !(interval > 0)) return 0.0001;  // Foundation's floor for repeating timers
  return interval > 0 ? interval : 0;
}

class VirtualTimer final : public Timer {
 public:
  VirtualTimer(std::weak_ptr<VirtualQueue> state, double interval, bool repeats, Block block)
      : state_(std::move(state)),
        interval_(effectiveInterval(interval, repeats)),
        repeats_(repeats),
        block_(std::make_shared<Block>(std::move(block))) {}

  void invalidate() override {
    std::shared_ptr<Block> block;
    std::map<Key, Entry>::node_type node;
    if (auto state = state_.lock()) {
      std::lock_guard lock(state->mutex);
      if (!valid_) return;
      valid_ = false;
      block = std::move(block_);
      node = state->queue.extract(key_);
    } else {
      std::lock_guard lock(orphanMutex_);
      valid_ = false;
      block = std::move(block_);
    }
    // The block and the queue entry go here, outside the clock's lock.
  }

  bool isValid() const override {
    if (auto state = state_.lock()) {
      std::lock_guard lock(state->mutex);
      return valid_;
    }
    std::lock_guard lock(orphanMutex_);
    return valid_;
  }

  double interval() const override { return interval_; }

  // The following run with the clock's lock held.
  void armLocked(VirtualQueue& state, double due, const std::shared_ptr<VirtualTimer>& self) {
    key_ = state.enqueueLocked(due, Entry{{}, {}, self});
  }
  bool validLocked() const { return valid_; }
  bool repeats() const { return repeats_; }
  std::shared_ptr<Block> blockLocked() const { return block_; }
  std::shared_ptr<Block> spendLocked() {
    valid_ = false;
    return std::move(block_);
  }
  std::shared_ptr<Block> orphanLocked() { return spendLocked(); }

 private:
  std::weak_ptr<VirtualQueue> state_;
  const double interval_;
  const bool repeats_;
  mutable std::mutex orphanMutex_;  // once the clock is gone
  bool valid_ = true;
  std::shared_ptr<Block> block_;
  Key key_{};
};

void VirtualQueue::runDue(std::optional<double> limit) {
  for (;;) {
    Entry entry;
    std::shared_ptr<Block> timerBlock;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) return;
      auto first = queue.begin();
      double due = first->first.first;
      if (due > (limit ? *limit : now)) return;
      if (due > now) now = due;
      entry = std::move(first->second);
      queue.erase(first);
      if (entry.timer) {
        // A repeating timer is re-armed before its block runs, so the block may invalidate it.
        if (entry.timer->repeats()) {
          timerBlock = entry.timer->blockLocked();
          entry.timer->armLocked(*this, due + entry.timer->interval(), entry.timer);
        } else {
          timerBlock = entry.timer->spendLocked();
        }
      }
    }
    if (entry.timer) {
      if (timerBlock && *timerBlock) (*timerBlock)();
    } else if (entry.item) {
      entry.item->perform();
    } else if (entry.block) {
      entry.block();
    }
  }
}

}  // namespace

struct VirtualClock::State : VirtualQueue {
  using VirtualQueue::VirtualQueue;
};

VirtualClock::VirtualClock(double start) : state_(std::make_shared<State>(start)) {}

VirtualClock::~VirtualClock() {
  std::map<Key, Entry> leftover;
  std::vector<std::shared_ptr<Block>> timerBlocks;
  {
    std::lock_guard lock(state_->mutex);
    leftover.swap(state_->queue);
    for (auto& [key, entry] : leftover)
      if (entry.timer) timerBlocks.push_back(entry.timer->orphanLocked());
  }
  // Leftover blocks are destroyed here, unrun, outside the lock.
}

double VirtualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now + state_->wallStep;
}

double VirtualClock::uptime() const {
  std::lock_guard lock(state_->mutex);
  return kUptimeOrigin + (state_->now - state_->start);
}

void VirtualClock::sleep(double seconds) {
  if (!(seconds > 0)) return;
  std::lock_guard lock(state_->mutex);
  state_->now += seconds;
}

void VirtualClock::async(std::function<void()> block) { state_->post(0, Entry{std::move(block), {}, {}}); }

void VirtualClock::asyncAfter(double delay, std::shared_ptr<WorkItem> item) {
  if (!item) return;
  state_->post(delay, Entry{{}, std::move(item), {}});
}

std::shared_ptr<Timer> VirtualClock::scheduledTimer(double interval, bool repeats,
                                                    std::function<void()> block) {
  auto timer = std::make_shared<VirtualTimer>(state_, interval, repeats, std::move(block));
  {
    std::lock_guard lock(state_->mutex);
    timer->armLocked(*state_, state_->now + timer->interval(), timer);
  }
  state_->posted.notify_all();
  return timer;
}

void VirtualClock::advance(double seconds) {
  double target;
  {
    std::lock_guard lock(state_->mutex);
    target = state_->now + (seconds > 0 ? seconds : 0);
  }
  state_->runDue(target);
  std::lock_guard lock(state_->mutex);
  if (state_->now < target) state_->now = target;
}

void VirtualClock::runPending() { state_->runDue(std::nullopt); }

bool VirtualClock::runUntil(const std::function<bool()>& done, double realTimeoutSeconds) {
  using namespace std::chrono;
  auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(
                                            realTimeoutSeconds > 0 ? realTimeoutSeconds : 0));
  for (;;) {
    runPending();
    if (done()) return true;
    if (steady_clock::now() >= deadline) return done();
    // Sockets and child watches live on the real main context even under virtual time; give
    // them a turn, without blocking, so their results can reach the virtual queue. Bounded, so
    // an always-ready source cannot hold the wait.
    for (int turn = 0; turn < 64 && g_main_context_iteration(nullptr, FALSE); ++turn) {
    }
    std::unique_lock lock(state_->mutex);
    state_->posted.wait_for(lock, milliseconds(2), [&] { return state_->hasDueLocked(); });
  }
}

std::size_t VirtualClock::pendingCount() const {
  std::lock_guard lock(state_->mutex);
  std::size_t count = 0;
  for (const auto& [key, entry] : state_->queue) {
    if (entry.item && entry.item->isCancelled()) continue;
    if (entry.timer && !entry.timer->validLocked()) continue;
    ++count;
  }
  return count;
}

void VirtualClock::stepWallClock(double seconds) {
  std::lock_guard lock(state_->mutex);
  state_->wallStep += seconds;
}

ScopedVirtualClock::ScopedVirtualClock()
    : clock_(std::make_shared<VirtualClock>()), previous_(currentClock()) {
  setClock(clock_);
}

ScopedVirtualClock::~ScopedVirtualClock() {
  setClock(previous_);
  // Let go of this thread's hold on the virtual clock now, not at its next use of clock().
  (void)clock();
}

}  // namespace platform::foundation
