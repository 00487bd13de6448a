#pragma once
// Time and the main queue, through one injectable interface.
//
// Product code never calls std::chrono clocks, sleep or GLib timers directly: it asks clock().
// The real clock runs on GLib's main loop; the virtual clock lets a test advance time by hand,
// running everything that falls due in time order, so a 5 s retry takes no real time.
#include <functional>
#include <memory>

namespace platform::foundation {

// A cancellable block (dispatch work item). Cancelling before it runs means it never runs.
class WorkItem {
 public:
  explicit WorkItem(std::function<void()> block) : block_(std::move(block)) {}
  void cancel();
  bool isCancelled() const;
  // Runs the block unless cancelled. Called by the queue.
  void perform();

 private:
  std::function<void()> block_;
  std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
};

// A timer on the main run loop. Invalidating it stops further firings; dropping the last
// reference does not (as with a scheduled timer, the run loop keeps it), so owners invalidate.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
  virtual double interval() const = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, seconds since 1970-01-01 00:00 UTC.
  virtual double now() const = 0;
  // Monotonic seconds from an arbitrary origin.
  virtual double uptime() const = 0;
  // Blocks the calling thread (the virtual clock only moves its time forward).
  virtual void sleep(double seconds) = 0;
  // Main queue: runs the block on the main thread soon. Callable from any thread.
  virtual void async(std::function<void()> block) = 0;
  // Main queue, after a delay. Callable from any thread.
  virtual void asyncAfter(double delay, std::shared_ptr<WorkItem> item) = 0;
  // Main queue, behind everything else that is ready to run then (input, replies, drawing,
  // timers): for the steps of a long piece of work, so that none of those waits for more than
  // one step. The virtual clock runs it as async.
  virtual void asyncBehind(std::function<void()> block) { async(std::move(block)); }
  // A timer on the main run loop firing every `interval` seconds (once when !repeats).
  // Must be called on the main thread.
  virtual std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats,
                                                std::function<void()> block) = 0;
};

// The clock in use; the real one unless a test installed another.
Clock& clock();
std::shared_ptr<Clock> currentClock();
void setClock(std::shared_ptr<Clock> clock);
std::shared_ptr<Clock> realClock();

// Shorthands for the main queue of the current clock.
inline void mainAsync(std::function<void()> block) { clock().async(std::move(block)); }
inline void mainAsyncBehind(std::function<void()> block) { clock().asyncBehind(std::move(block)); }
std::shared_ptr<WorkItem> mainAsyncAfter(double delay, std::function<void()> block);

// True on the thread that runs the main loop (the first thread that used the layer).
bool isMainThread();

// Virtual time for tests. Time moves only when the test says so.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(double start = 1'700'000'000.0);
  ~VirtualClock() override;

  double now() const override;
  double uptime() const override;
  void sleep(double seconds) override;
  void async(std::function<void()> block) override;
  void asyncAfter(double delay, std::shared_ptr<WorkItem> item) override;
  std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats, std::function<void()> block) override;

  // Moves time forward by `seconds`, running every block and timer that falls due, in time
  // order (blocks queued while running run too, when due within the interval).
  void advance(double seconds);
  // Runs whatever is due now (including blocks posted from other threads) without moving time.
  void runPending();
  // Drains due work while waiting in real time for `done` (for work on background threads
  // that posts back to the main queue). Returns done().
  bool runUntil(const std::function<bool()>& done, double realTimeoutSeconds = 10);
  // Count of blocks and valid timers still waiting.
  std::size_t pendingCount() const;
  // Sets the wall clock forward or back by `seconds` without moving time itself, as the user or
  // a time service does; uptime and everything scheduled keep their course.
  void stepWallClock(double seconds);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Installs a virtual clock for the life of the object and puts the previous one back after.
class ScopedVirtualClock {
 public:
  ScopedVirtualClock();
  ~ScopedVirtualClock();
  VirtualClock& operator*() { return *clock_; }
  VirtualClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<VirtualClock> clock_;
  std::shared_ptr<Clock> previous_;
};

}  // namespace platform::foundation
