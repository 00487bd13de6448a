// Running applications, the frontmost one and its activation notifications, answered from the
// simulated desktop: other applications exist only there on this machine.
#include <algorithm>

#include "platform/appkit/Workspace.h"
#include "platform/foundation/Clock.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/Workspace.h"

namespace platform::appkit {

namespace {

std::shared_ptr<sim::Application> simApplication(std::int32_t pid) {
  return sim::currentDesktop()->application(pid);
}

}  // namespace

// --- NSRunningApplication ---------------------------------------------------------------------

std::optional<NSRunningApplication> NSRunningApplication::withProcessIdentifier(std::int32_t pid) {
  auto app = simApplication(pid);
  if (!app || app->terminated()) return std::nullopt;
  return NSRunningApplication(pid);
}

std::optional<std::string> NSRunningApplication::bundleIdentifier() const {
  auto app = simApplication(pid_);
  if (!app || app->bundleID().empty()) return std::nullopt;
  return app->bundleID();
}

std::optional<std::filesystem::path> NSRunningApplication::bundleURL() const { return sim::bundleURL(pid_); }

std::string NSRunningApplication::localizedName() const {
  auto app = simApplication(pid_);
  return app ? app->name() : std::string();
}

bool NSRunningApplication::isTerminated() const {
  auto app = simApplication(pid_);
  return !app || app->terminated();
}

// --- NSNotificationCenter ---------------------------------------------------------------------

void NSNotificationCenter::addObserver(const void* observer, Selector selector, std::string name) {
  std::lock_guard lock(mutex_);
  auto shared = std::make_shared<Selector>(std::move(selector));
  for (auto& e : entries_)
    if (e.observer == observer && e.name == name) {
      e.selector = shared;
      return;
    }
  entries_.push_back({observer, std::move(name), shared});
}

void NSNotificationCenter::removeObserver(const void* observer) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.observer == observer; });
}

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
  auto front = sim::currentDesktop()->frontmost();
  if (!front) return std::nullopt;
  return NSRunningApplication::withProcessIdentifier(front->pid());
}

std::vector<NSRunningApplication> NSWorkspace::runningApplications() const {
  std::vector<NSRunningApplication> out;
  for (auto& app : sim::currentDesktop()->applications())
    if (auto running = NSRunningApplication::withProcessIdentifier(app->pid())) out.push_back(*running);
  return out;
}

std::optional<std::filesystem::path> NSWorkspace::urlForApplication(std::string_view bundleIdentifier) const {
  auto desktop = sim::currentDesktop();
  if (auto installed = sim::installedApplication(*desktop, bundleIdentifier)) return installed;
  for (auto& app : desktop->applications())
    if (app->bundleID() == bundleIdentifier)
      if (auto url = sim::bundleURL(app->pid())) return url;
  return std::nullopt;
}

NSNotificationCenter& NSWorkspace::notificationCenter() {
  static NSNotificationCenter center;
  // The window system's activations reach the centre on the main thread, as the workspace
  // delivers its notifications there.
  static const std::int64_t listening = sim::addActivationListener([](std::int32_t pid) {
    foundation::mainAsync([pid] {
      auto app = NSRunningApplication::withProcessIdentifier(pid);
      if (!app) return;
      NSNotification n{NSWorkspaceDidActivateApplicationNotification, {{NSWorkspaceApplicationKey, *app}}};
      center.post(n);
    });
  });
  (void)listening;
  return center;
}

}  // namespace platform::appkit
