// The real clock on GLib's default main context, the clock in use, and work items.
#include "platform/foundation/Clock.h"

#include "platform/foundation/MainLoop.h"

#include <glib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::foundation {

// ---- Work items -------------------------------------------------------------------------------

// The flag is shared with copies of the item's state and read by the queue on the main thread
// while any thread may cancel, so every access is atomic.
void WorkItem::cancel() { std::atomic_ref<bool>(*cancelled_).store(true, std::memory_order_release); }

bool WorkItem::isCancelled() const {
  return std::atomic_ref<bool>(*cancelled_).load(std::memory_order_acquire);
}

void WorkItem::perform() {
  if (isCancelled() || !block_) return;
  block_();
}

// ---- The main thread --------------------------------------------------------------------------

namespace {

std::thread::id& mainThreadId() {
  static std::thread::id id = std::this_thread::get_id();
  return id;
}

// Static initialisation runs on the thread that starts the process, before it can start any
// other, so this fixes the main thread even when a worker happens to be the first caller.
[[maybe_unused]] const bool gMainThreadRecorded = (mainThreadId(), true);

}  // namespace

bool isMainThread() { return std::this_thread::get_id() == mainThreadId(); }

// ---- The real clock ---------------------------------------------------------------------------

namespace {

using Block = std::function<void()>;

gboolean runBlockOnce(gpointer data) {
  (*static_cast<Block*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteBlock(gpointer data) { delete static_cast<Block*>(data); }

// GLib counts time-outs in whole milliseconds; a delay rounds to the nearest one.
guint milliseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  double ms = std::round(seconds * 1000.0);
  if (ms >= static_cast<double>(G_MAXUINT)) return G_MAXUINT;
  return static_cast<guint>(ms);
}

// Attaching to a context is thread-safe and wakes the context, so this serves every thread.
// Main-queue work runs at default priority, in the order it was queued.
void attachOnce(GSource* source, Block block, gint priority = G_PRIORITY_DEFAULT) {
  g_source_set_priority(source, priority);
  g_source_set_callback(source, runBlockOnce, new Block(std::move(block)), deleteBlock);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// Foundation's rule for repeating timers: a non-positive interval means 0.1 ms.
double effectiveInterval(double interval, bool repeats) {
  if (repeats && !(interval > 0)) return 0.0001;
  return interval > 0 ? interval : 0;
}

class RealTimer final : public Timer, public std::enable_shared_from_this<RealTimer> {
 public:
  RealTimer(double interval, bool repeats, Block block)
      : interval_(effectiveInterval(interval, repeats)),
        repeats_(repeats),
        block_(std::make_shared<Block>(std::move(block))) {}

  ~RealTimer() override {
    if (source_) g_source_unref(source_);
  }

  // The source holds a strong reference, so the run loop keeps the timer alive until it is
  // invalidated (or, for a one-shot timer, has fired), whoever else lets go of it.
  void start() {
    GSource* source = g_timeout_source_new(std::max<guint>(milliseconds(interval_), repeats_ ? 1 : 0));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, fire, new std::shared_ptr<RealTimer>(shared_from_this()), releaseSelf);
    {
      std::lock_guard lock(mutex_);
      source_ = source;  // keeps the reference from g_timeout_source_new
    }
    g_source_attach(source, nullptr);
  }

  void invalidate() override {
    GSource* source = nullptr;
    std::shared_ptr<Block> block;
    {
      std::lock_guard lock(mutex_);
      if (!valid_) return;
      valid_ = false;
      source = std::exchange(source_, nullptr);
      block = std::move(block_);
    }
    if (source) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    // `block` (and whatever it captured) goes here, outside the lock.
  }

  bool isValid() const override {
    std::lock_guard lock(mutex_);
    return valid_;
  }

  double interval() const override { return interval_; }

 private:
  static gboolean fire(gpointer data) {
    std::shared_ptr<RealTimer> self = *static_cast<std::shared_ptr<RealTimer>*>(data);
    std::shared_ptr<Block> block;
    {
      std::lock_guard lock(self->mutex_);
      if (!self->valid_) return G_SOURCE_REMOVE;
      block = self->block_;
    }
    // A one-shot timer is spent once it fires: it is no longer valid while its block runs.
    if (!self->repeats_) self->invalidate();
    if (block && *block) (*block)();
    if (!self->repeats_) return G_SOURCE_REMOVE;
    return self->isValid() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  static void releaseSelf(gpointer data) { delete static_cast<std::shared_ptr<RealTimer>*>(data); }

  const double interval_;
  const bool repeats_;
  mutable std::mutex mutex_;
  bool valid_ = true;
  GSource* source_ = nullptr;
  std::shared_ptr<Block> block_;
};

class RealClock final : public Clock {
 public:
  double now() const override { return static_cast<double>(g_get_real_time()) / 1e6; }

  double uptime() const override { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

  void sleep(double seconds) override {
    if (!(seconds > 0)) return;
    // What other programs said before the main loop's thread slept may have changed by its end.
    if (g_main_context_is_owner(g_main_context_default())) MainLoop::endStretch();
    struct timespec rest;
    rest.tv_sec = static_cast<time_t>(seconds);
    rest.tv_nsec = static_cast<long>((seconds - static_cast<double>(rest.tv_sec)) * 1e9);
    // A signal interrupts nanosleep; the remaining time is slept after it.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }

  void async(std::function<void()> block) override { attachOnce(g_idle_source_new(), std::move(block)); }

  void asyncBehind(std::function<void()> block) override {
    attachOnce(g_idle_source_new(), std::move(block), G_PRIORITY_DEFAULT_IDLE);
  }

  void asyncAfter(double delay, std::shared_ptr<WorkItem> item) override {
    if (!item) return;
    Block block = [item = std::move(item)] { item->perform(); };
    guint ms = milliseconds(delay);
    attachOnce(ms == 0 ? g_idle_source_new() : g_timeout_source_new(ms), std::move(block));
  }

  std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats, std::function<void()> block) override {
    auto timer = std::make_shared<RealTimer>(interval, repeats, std::move(block));
    timer->start();
    return timer;
  }
};

// ---- The clock in use -------------------------------------------------------------------------

std::mutex& clockMutex() {
  static auto* mutex = new std::mutex;  // never destroyed: late callers at exit still find it
  return *mutex;
}

std::shared_ptr<Clock>& installedClock() {
  static auto* installed = new std::shared_ptr<Clock>;  // empty means the real clock
  return *installed;
}

}  // namespace

std::shared_ptr<Clock> realClock() {
  // Deliberately never destroyed, so threads still running at exit never meet a dead clock.
  static auto* real = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *real;
}

std::shared_ptr<Clock> currentClock() {
  {
    std::lock_guard lock(clockMutex());
    if (installedClock()) return installedClock();
  }
  return realClock();
}

void setClock(std::shared_ptr<Clock> clock) {
  std::shared_ptr<Clock> previous;
  {
    std::lock_guard lock(clockMutex());
    previous = std::exchange(installedClock(), std::move(clock));
  }
  // `previous` may be the last owner of a virtual clock; it goes outside the lock.
}

Clock& clock() {
  // Each thread keeps the clock it last used alive, so the reference handed out stays good even
  // when a test swaps clocks while another thread is between clock() and its call.
  thread_local std::shared_ptr<Clock> held;
  std::shared_ptr<Clock> current = currentClock();
  if (held != current) std::swap(held, current);
  return *held;
}

std::shared_ptr<WorkItem> mainAsyncAfter(double delay, std::function<void()> block) {
  auto item = std::make_shared<WorkItem>(std::move(block));
  clock().asyncAfter(delay, item);
  return item;
}

}  // namespace platform::foundation
