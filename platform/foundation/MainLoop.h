#pragma once
// The main run loop: GLib's default main context on the main thread.
#include <cstdint>
#include <functional>

namespace platform::foundation {

class MainLoop {
 public:
  // Runs until quit() is called.
  static void run();
  static void quit();
  // Runs one iteration; `mayBlock` waits for an event when nothing is ready.
  static bool iterate(bool mayBlock = false);
  // Spins the real main loop until `done` is true or the real time-out passes. For tests and
  // bounded waits. Returns done().
  static bool runUntil(const std::function<bool()>& done, double timeoutSeconds);

  // A number for the stretch of work the main loop's thread is in: it changes when the loop next
  // turns after it was asked, and whenever that thread sleeps. Two answers from another program
  // read while it stayed the same were read in one stretch, with no wait of this thread's between
  // them, so the second may be given from the first. Zero on any other thread: nothing is shared
  // there.
  static std::uint64_t stretch();
  // The thread is about to let time pass for others (a sleep, a wait): the stretch ends.
  static void endStretch();
};

}  // namespace platform::foundation
