// Observers: registrations per process, and delivery through the main queue while the
// observer's run-loop source is added.
#include "platform/ax/AXObserver.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/ax/Backend.h"
#include "platform/ax/Internal.h"
#include "platform/foundation/Clock.h"

namespace platform::ax {

struct AXObserver::Impl {
  struct Registration {
    AXUIElement element;
    std::string name;
    void* refcon;
    // The application couldn't be reached when it was made: asked again, it is made again.
    bool pending = false;
  };
  std::int32_t pid = 0;
  AXObserverCallback callback;
  std::vector<Registration> registrations;
  bool scheduled = false;
  std::weak_ptr<AXObserver> owner;
  // Moves and resizes queued and not yet delivered. An application redrawing sends them by the
  // thousand; the observer reads the box afresh when it hears one, so one queued per element and
  // name says all the rest would, and the main queue never fills with them.
  std::vector<std::pair<AXUIElement, std::string>> queuedGeometry;
};

struct ObserverAccess {
  static std::shared_ptr<AXObserver::Impl> impl(const AXObserverRef& o) { return o->impl_; }
  static AXObserverRef make(std::int32_t pid, std::shared_ptr<AXObserver::Impl> impl) {
    AXObserverRef o(new AXObserver());
    o->pid_ = pid;
    o->impl_ = std::move(impl);
    o->impl_->owner = o;
    return o;
  }
};

namespace {

// Never destroyed: a backend's events thread posts notifications until the process is gone,
// exit handlers included, and must never meet a freed registry.
std::mutex& registryMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::vector<std::weak_ptr<AXObserver::Impl>>& registry() {
  static auto* r = new std::vector<std::weak_ptr<AXObserver::Impl>>;
  return *r;
}

bool hears(const AXObserver::Impl::Registration& r, std::int32_t pid, const AXUIElement& element,
           const std::string& name) {
  if (r.name != name) return false;
  return r.element == element || r.element == detail::ElementAccess::application(pid);
}

bool isGeometry(const std::string& name) { return name == "AXMoved" || name == "AXResized"; }

// Called with the registry locked.
bool alreadyQueued(AXObserver::Impl& impl, const AXUIElement& element, const std::string& name) {
  if (!isGeometry(name)) return false;
  for (auto& [e, n] : impl.queuedGeometry)
    if (n == name && e == element) return true;
  impl.queuedGeometry.emplace_back(element, name);
  return false;
}

// Called with the registry locked.
void dequeued(AXObserver::Impl& impl, const AXUIElement& element, const std::string& name) {
  if (!isGeometry(name)) return;
  auto& q = impl.queuedGeometry;
  auto it = std::find_if(q.begin(), q.end(), [&](auto& p) { return p.second == name && p.first == element; });
  if (it != q.end()) q.erase(it);
}

}  // namespace

AXObserver::~AXObserver() {
  std::lock_guard lock(registryMutex());
  if (impl_) {
    impl_->scheduled = false;
    impl_->registrations.clear();
  }
  auto& r = registry();
  r.erase(std::remove_if(r.begin(), r.end(), [](auto& w) { return w.expired(); }), r.end());
}

AXObserverResult AXObserverCreate(std::int32_t pid, AXObserverCallback callback) {
  if (!callback || !detail::backend()->canObserve(pid))
    return AXObserverResult{kAXErrorIllegalArgument, nullptr};
  auto impl = std::make_shared<AXObserver::Impl>();
  impl->pid = pid;
  impl->callback = std::move(callback);
  auto observer = ObserverAccess::make(pid, impl);
  std::lock_guard lock(registryMutex());
  registry().push_back(impl);
  return AXObserverResult{kAXErrorSuccess, observer};
}

AXError AXObserverAddNotification(const AXObserverRef& observer, const AXUIElement& element,
                                  std::string_view notification, void* refcon) {
  if (!observer) return kAXErrorInvalidUIElementObserver;
  if (detail::ElementAccess::isSystemWide(element) || detail::ElementAccess::pid(element) != observer->pid())
    return kAXErrorIllegalArgument;
  auto error = detail::backend()->observe(element, notification);
  // "Cannot complete": the application isn't reachable yet. The registration is kept, so the
  // observer hears the application once it is; the caller still learns it wasn't taken now.
  if (error != kAXErrorSuccess && error != kAXErrorCannotComplete) return error;
  auto impl = ObserverAccess::impl(observer);
  std::lock_guard lock(registryMutex());
  bool taken = error == kAXErrorSuccess;
  for (auto& r : impl->registrations)
    if (r.element == element && r.name == notification) {
      if (!r.pending) return taken ? kAXErrorNotificationAlreadyRegistered : error;
      r.pending = !taken;
      r.refcon = refcon;
      return error;
    }
  impl->registrations.push_back({element, std::string(notification), refcon, !taken});
  return error;
}

AXError AXObserverRemoveNotification(const AXObserverRef& observer, const AXUIElement& element,
                                     std::string_view notification) {
  if (!observer) return kAXErrorInvalidUIElementObserver;
  auto impl = ObserverAccess::impl(observer);
  std::lock_guard lock(registryMutex());
  auto& regs = impl->registrations;
  auto it = std::find_if(regs.begin(), regs.end(),
                         [&](auto& r) { return r.element == element && r.name == notification; });
  if (it == regs.end()) return kAXErrorNotificationNotRegistered;
  regs.erase(it);
  return kAXErrorSuccess;
}

void AXObserverAddRunLoopSource(const AXObserverRef& observer) {
  if (!observer) return;
  std::lock_guard lock(registryMutex());
  ObserverAccess::impl(observer)->scheduled = true;
}

void AXObserverRemoveRunLoopSource(const AXObserverRef& observer) {
  if (!observer) return;
  std::lock_guard lock(registryMutex());
  ObserverAccess::impl(observer)->scheduled = false;
}

namespace detail {

bool isObserved(std::int32_t pid) {
  std::lock_guard lock(registryMutex());
  for (auto& weak : registry()) {
    auto impl = weak.lock();
    if (impl && impl->pid == pid && impl->scheduled && !impl->registrations.empty()) return true;
  }
  return false;
}

void postNotification(std::int32_t pid, const AXUIElement& element, const std::string& notification) {
  std::vector<std::pair<std::weak_ptr<AXObserver::Impl>, void*>> targets;
  {
    std::lock_guard lock(registryMutex());
    for (auto& weak : registry()) {
      auto impl = weak.lock();
      if (!impl || impl->pid != pid || !impl->scheduled) continue;
      for (auto& r : impl->registrations)
        if (hears(r, pid, element, notification)) {
          if (!alreadyQueued(*impl, element, notification)) targets.emplace_back(impl, r.refcon);
          break;
        }
    }
  }
  // Behind whatever else is ready: an application that tells of every keystroke keeps this
  // process busy answering it, and a request, a click or a draw waits for one answer at most.
  for (auto& [weak, refcon] : targets) {
    foundation::mainAsyncBehind([weak = weak, refcon = refcon, element, notification, pid] {
      std::shared_ptr<AXObserver::Impl> impl;
      AXObserverRef owner;
      {
        std::lock_guard lock(registryMutex());
        impl = weak.lock();
        if (!impl) return;
        dequeued(*impl, element, notification);
        if (!impl->scheduled) return;
        bool still = std::any_of(impl->registrations.begin(), impl->registrations.end(),
                                 [&](auto& r) { return hears(r, pid, element, notification); });
        if (!still) return;
        owner = impl->owner.lock();
        if (!owner) return;
      }
      impl->callback(owner, element, notification, refcon);
    });
  }
}

}  // namespace detail

}  // namespace platform::ax
