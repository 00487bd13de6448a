// Running applications, the frontmost one and its activation notifications, answered by the
// workspace's backend: the simulated desktop unless the real one was chosen.
#include <algorithm>
#include <mutex>

#include "platform/appkit/Workspace.h"
#include "platform/appkit/WorkspaceBackend.h"
#include "platform/foundation/Clock.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/Workspace.h"

namespace platform::appkit {

namespace {

// The simulated desktop: other applications exist only there in unit tests.
class SimWorkspace : public WorkspaceBackend {
 public:
  // An application that the desktop still lists but marks as terminated counts as not running.
  // Lookups by process id and isTerminated both rest on this answer.
  bool isRunning(std::int32_t pid) override {
    auto app = simApplication(pid);
    return app && !app->terminated();
  }
  std::optional<std::string> bundleIdentifier(std::int32_t pid) override {
    auto app = simApplication(pid);
    // An empty identifier is reported as absent, just like an unknown process id.
    if (!app || app->bundleID().empty()) return std::nullopt;
    return app->bundleID();
  }
  std::optional<std::filesystem::path> bundleURL(std::int32_t pid) override { return sim::bundleURL(pid); }
  std::string localizedName(std::int32_t pid) override {
    auto app = simApplication(pid);
    return app ? app->name() : std::string();
  }
  std::optional<std::int32_t> frontmost() override {
    auto front = sim::currentDesktop()->frontmost();
    if (!front) return std::nullopt;
    return front->pid();
  }
  std::vector<std::int32_t> running() override {
    std::vector<std::int32_t> out;
    for (auto& app : sim::currentDesktop()->applications()) out.push_back(app->pid());
    return out;
  }
  std::optional<std::filesystem::path> installed(std::string_view bundleIdentifier) override {
    auto desktop = sim::currentDesktop();
    // The installed location wins over a running one. In the walk below, a match without a bundle
    // URL does not end the search, because another application with the same identifier may still
    // have one.
    if (auto installed = sim::installedApplication(*desktop, bundleIdentifier)) return installed;
    for (auto& app : desktop->applications())
      if (app->bundleID() == bundleIdentifier)
        if (auto url = sim::bundleURL(app->pid())) return url;
    return std::nullopt;
  }

 private:
  static std::shared_ptr<sim::Application> simApplication(std::int32_t pid) {
    return sim::currentDesktop()->application(pid);
  }
};

std::mutex gBackendMutex;

// Call this with gBackendMutex held. The slot is built on first use, so a query finds the
// simulated desktop even if no backend was ever set.
std::shared_ptr<WorkspaceBackend>& backendSlot() {
  static std::shared_ptr<WorkspaceBackend> slot = std::make_shared<SimWorkspace>();
  return slot;
}

// Hands out a shared copy, so the backend stays alive through the caller's query even if it is
// replaced meanwhile, and the query itself runs without the lock.
std::shared_ptr<WorkspaceBackend> backend() {
  std::lock_guard lock(gBackendMutex);
  return backendSlot();
}

NSNotificationCenter& workspaceCenter() {
  static NSNotificationCenter center;
  return center;
}

}  // namespace

void setWorkspaceBackend(std::shared_ptr<WorkspaceBackend> replacement) {
  std::lock_guard lock(gBackendMutex);
  // The old backend may be destroyed here, under the lock. Its destructor must not ask the
  // workspace anything, since the mutex cannot be taken twice.
  backendSlot() = replacement ? std::move(replacement) : std::make_shared<SimWorkspace>();
}

void announceActivation(std::int32_t pid) {
  // The workspace delivers its notifications on the main thread.
  foundation::mainAsync([pid] {
    // Looked up when the main thread gets here, not when the report came in: an application that
    // ended in between posts nothing.
    auto app = NSRunningApplication::withProcessIdentifier(pid);
    if (!app) return;
    NSNotification n{NSWorkspaceDidActivateApplicationNotification, {{NSWorkspaceApplicationKey, *app}}};
    workspaceCenter().post(n);
  });
}

// --- NSRunningApplication ---------------------------------------------------------------------

std::optional<NSRunningApplication> NSRunningApplication::withProcessIdentifier(std::int32_t pid) {
  if (!backend()->isRunning(pid)) return std::nullopt;
  return NSRunningApplication(pid);
}

std::optional<std::string> NSRunningApplication::bundleIdentifier() const {
  return backend()->bundleIdentifier(pid_);
}

std::optional<std::filesystem::path> NSRunningApplication::bundleURL() const {
  return backend()->bundleURL(pid_);
}

std::string NSRunningApplication::localizedName() const { return backend()->localizedName(pid_); }

bool NSRunningApplication::isTerminated() const { return !backend()->isRunning(pid_); }

// --- NSNotificationCenter ---------------------------------------------------------------------

void NSNotificationCenter::addObserver(const void* observer, Selector selector, std::string name) {
  std::lock_guard lock(mutex_);
  // Shared, so that post can copy it cheaply and can later tell by its address whether the
  // registration is still the same one.
  auto shared = std::make_shared<Selector>(std::move(selector));
  for (auto& e : entries_)
    if (e.observer == observer && e.name == name) {
      // Registering the same observer and name again replaces the selector in place, so the entry
      // keeps its turn in the order and one post does not call the observer twice.
      e.selector = shared;
      return;
    }
  entries_.push_back({observer, std::move(name), shared});
}

void NSNotificationCenter::removeObserver(const void* observer) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.observer == observer; });
}

// The targets are gathered under the lock and called without it, so a selector may add or remove
// observers, or post again, without a deadlock.
void NSNotificationCenter::post(const NSNotification& notification) {
  std::vector<std::pair<const void*, std::shared_ptr<Selector>>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_)
      if (e.name == notification.name) targets.emplace_back(e.observer, e.selector);
  }
  for (auto& [observer, selector] : targets) {
    // An observer removed by an earlier block of this post hears nothing more.
    bool still = false;
    {
      std::lock_guard lock(mutex_);
      // The selector is compared too. If an earlier call registered the observer anew, the old
      // selector is skipped and the new one is first heard on the next post.
      still = std::any_of(entries_.begin(), entries_.end(),
                          [&](const Entry& e) { return e.observer == observer && e.selector == selector; });
    }
    if (still && *selector) (*selector)(notification);
  }
}

std::size_t NSNotificationCenter::observerCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// --- NSWorkspace --------------------------------------------------------------------------------

std::optional<NSRunningApplication> NSWorkspace::frontmostApplication() const {
  auto front = backend()->frontmost();
  if (!front) return std::nullopt;
  // Empty as well when the frontmost application ended between the two questions.
  return NSRunningApplication::withProcessIdentifier(*front);
}

std::vector<NSRunningApplication> NSWorkspace::runningApplications() const {
  std::vector<NSRunningApplication> out;
  // The list may be out of date by the time it is walked, so ids that no longer run are dropped.
  for (auto pid : backend()->running())
    if (auto running = NSRunningApplication::withProcessIdentifier(pid)) out.push_back(*running);
  return out;
}

std::optional<std::filesystem::path> NSWorkspace::urlForApplication(std::string_view bundleIdentifier) const {
  return backend()->installed(bundleIdentifier);
}

// The static registers the listener once, on the first call. Until someone asks for the centre,
// the simulated desktop's activations are not passed on through it.
NSNotificationCenter& NSWorkspace::notificationCenter() {
  // The simulated desktop's activations reach the centre like the real window system's.
  static const std::int64_t listening = sim::addActivationListener(announceActivation);
  (void)listening;
  return workspaceCenter();
}

}  // namespace platform::appkit
