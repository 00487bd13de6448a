// The main run loop on GLib's default main context.
#include "platform/foundation/MainLoop.h"

#include <glib.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace platform::foundation {

namespace {

std::mutex& loopsMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Runs nest (a modal wait inside a block), so quit() ends the innermost one.
std::vector<GMainLoop*>& runningLoops() {
  static auto* loops = new std::vector<GMainLoop*>;
  return *loops;
}

gboolean keepTicking(gpointer) { return G_SOURCE_CONTINUE; }

std::atomic<std::uint64_t> stretches{1};
// Whether a turn of the loop is to end the stretch; read and set only by the loop's thread.
bool endPending = false;

gboolean endAtNextTurn(gpointer) {
  endPending = false;
  stretches.fetch_add(1);
  return G_SOURCE_REMOVE;
}

}  // namespace

void MainLoop::run() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard lock(loopsMutex());
    runningLoops().push_back(loop);
  }
  g_main_loop_run(loop);
  {
    std::lock_guard lock(loopsMutex());
    auto& loops = runningLoops();
    for (auto it = loops.begin(); it != loops.end(); ++it) {
      if (*it == loop) {
        loops.erase(it);
        break;
      }
    }
  }
  g_main_loop_unref(loop);
}

void MainLoop::quit() {
  std::lock_guard lock(loopsMutex());
  // g_main_loop_quit is thread-safe and wakes the context; with no loop running there is
  // nothing to stop.
  if (!runningLoops().empty()) g_main_loop_quit(runningLoops().back());
}

bool MainLoop::iterate(bool mayBlock) { return g_main_context_iteration(nullptr, mayBlock ? TRUE : FALSE); }

bool MainLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  if (done()) return true;
  const gint64 deadline =
      g_get_monotonic_time() + static_cast<gint64>((timeoutSeconds > 0 ? timeoutSeconds : 0) * 1e6);
  // A short tick wakes the blocking iteration now and then, so a condition set by another
  // thread without touching the main loop is noticed, and the deadline is kept.
  GSource* tick = g_timeout_source_new(5);
  g_source_set_callback(tick, keepTicking, nullptr, nullptr);
  g_source_attach(tick, nullptr);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
  return done();
}

std::uint64_t MainLoop::stretch() {
  GMainContext* main = g_main_context_default();
  if (!g_main_context_is_owner(main)) return 0;
  if (!endPending) {
    // Ahead of everything else the loop may run next: whatever runs then starts afresh.
    endPending = true;
    GSource* next = g_idle_source_new();
    g_source_set_priority(next, G_PRIORITY_HIGH - 100);
    g_source_set_callback(next, endAtNextTurn, nullptr, nullptr);
    g_source_attach(next, main);
    g_source_unref(next);
  }
  return stretches.load();
}

void MainLoop::endStretch() { stretches.fetch_add(1); }

}  // namespace platform::foundation
