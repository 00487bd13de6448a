#pragma once
// Accessibility observers: notifications of one application, delivered on the main loop (the
// main queue of platform/foundation/Clock.h) while the observer's run-loop source is added.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ax/AXError.h"
#include "platform/ax/AXUIElement.h"

namespace platform::ax {

class AXObserver;
using AXObserverRef = std::shared_ptr<AXObserver>;
// (observer, element the notification is about, notification name, context given at
// registration). Runs on the main thread.
using AXObserverCallback = std::function<void(const AXObserverRef& observer, const AXUIElement& element,
                                              const std::string& notification, void* refcon)>;

class AXObserver : public std::enable_shared_from_this<AXObserver> {
 public:
  ~AXObserver();
  std::int32_t pid() const { return pid_; }

  struct Impl;

 private:
  AXObserver() = default;
  std::int32_t pid_ = 0;
  std::shared_ptr<Impl> impl_;
  friend struct ObserverAccess;
};

struct AXObserverResult {
  AXError error = kAXErrorSuccess;
  AXObserverRef observer;
};

// Fails with kAXErrorIllegalArgument for a process id that is not an application's. On the
// accessibility bus any live process will do: an application may join the bus after its window
// came up.
AXObserverResult AXObserverCreate(std::int32_t pid, AXObserverCallback callback);
// The element must belong to the observer's process. Registering a name twice for the same
// element answers kAXErrorNotificationAlreadyRegistered. A registration on the application
// element hears that notification for every element of the application. An application that
// can't be reached yet answers kAXErrorCannotComplete; the registration is kept all the same
// (asked again, it is made again), and once the application is reachable its observers hear
// "AXWindowCreated" on its application element.
AXError AXObserverAddNotification(const AXObserverRef& observer, const AXUIElement& element,
                                  std::string_view notification, void* refcon);
AXError AXObserverRemoveNotification(const AXObserverRef& observer, const AXUIElement& element,
                                     std::string_view notification);
// The observer's run-loop source on the main run loop: notifications are delivered only while
// it is added; removing it drops notifications not yet delivered.
void AXObserverAddRunLoopSource(const AXObserverRef& observer);
void AXObserverRemoveRunLoopSource(const AXObserverRef& observer);

}  // namespace platform::ax
