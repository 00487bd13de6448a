#pragma once
// The main run loop: GLib's default main context on the main thread.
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
};

}  // namespace platform::foundation
