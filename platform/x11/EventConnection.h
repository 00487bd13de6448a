#pragma once
// The connection whose events the main loop reads: property changes on the root window for the
// workspace, raw input for the global event monitors. Main thread only.
#include <X11/Xlib.h>

#include <functional>
#include <vector>

namespace platform::x11 {

class EventConnection {
 public:
  // Opened on first use; null without an X server.
  static EventConnection* shared();
  Display* display() const { return display_; }
  // Called for every event, on the main thread, in the order added.
  void addHandler(std::function<void(XEvent&)> handler);
  // Called after each run of events, so work that only the latest event needs is done once.
  void addBatchEnd(std::function<void()> handler);
  // Reads the events that have come so far (the main loop does this by itself).
  void drain();

 private:
  explicit EventConnection(Display* display);
  Display* display_;
  std::vector<std::function<void(XEvent&)>> handlers_;
  std::vector<std::function<void()>> batchEnds_;
};

}  // namespace platform::x11
