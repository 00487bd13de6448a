#pragma once
// Event monitors (NSEvent.addGlobalMonitorForEvents / addLocalMonitorForEvents).
//
// Global monitors see copies of the events that other applications get; they cannot change
// them. Local monitors see the application's own events before its windows do and may give
// back another event or none (the event is then dropped). Both are called on the main thread.
//
// Where events come from: the display backend dispatches the events of the application's own
// windows through dispatch(); other applications' events reach deliverGlobal() from the X
// server's raw input on the real desktop (platform/x11/X11GlobalEvents.h), from the simulated
// desktop and tests otherwise.
#include <functional>
#include <memory>
#include <optional>

#include "platform/appkit/Event.h"

namespace platform::appkit {

// The opaque token a monitor is registered under; removeMonitor(_:) takes it back.
class EventMonitorToken {
 public:
  std::uint64_t id() const { return id_; }
  explicit EventMonitorToken(std::uint64_t id) : id_(id) {}

 private:
  std::uint64_t id_;
};
using MonitorToken = std::shared_ptr<EventMonitorToken>;

class EventMonitor {
 public:
  using GlobalHandler = std::function<void(const Event&)>;
  using LocalHandler = std::function<std::optional<Event>(const Event&)>;

  // Absent when the system refuses (tests can make it refuse with setRefuse).
  static std::optional<MonitorToken> addGlobalMonitorForEvents(EventMask mask, GlobalHandler handler);
  static std::optional<MonitorToken> addLocalMonitorForEvents(EventMask mask, LocalHandler handler);
  // Removing a token twice, or a token of no monitor, does nothing.
  static void removeMonitor(const MonitorToken& token);

  // Hands an event of another application to every global monitor whose mask holds its type,
  // in the order they were added.
  static void deliverGlobal(const Event& event);
  // Runs the local monitors in order (each gets the event the previous one gave back); when an
  // event remains it is sent to its window (Window::sendEvent). Gives the event that reached
  // the window, or none when a monitor dropped it.
  static std::optional<Event> dispatch(const Event& event);

  // Counts, for tests and diagnostics.
  static std::size_t globalMonitorCount();
  static std::size_t localMonitorCount();
  // While set, adding monitors gives none.
  static void setRefuse(bool refuse);
  // Drops every monitor (test isolation).
  static void removeAll();
};

}  // namespace platform::appkit
