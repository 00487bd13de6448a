/*
 * Keeps process-wide tables of bundle locations, installed applications and activation listeners
 * in one State, made on first use. The functions lock its mutex for the table access only and
 * return copies, so callers hold no reference into a table. Activations are announced to the
 * listeners in the order they were added.
 */
#include "platform/sim/Workspace.h"

#include <map>
#include <mutex>
#include <vector>

namespace platform::sim {

namespace {

// The address tells desktops apart, and the weak pointer shows whether that desktop still exists:
// a new desktop at a freed address does not inherit the old one's applications.
struct Installed {
  std::weak_ptr<const Desktop> desktop;
  const Desktop* key = nullptr;
  std::string bundleID;
  std::filesystem::path bundle;
};

struct State {
  std::mutex mutex;
  std::map<std::int32_t, std::filesystem::path> bundles;
  std::vector<Installed> installed;
  std::vector<std::pair<std::int64_t, ActivationListener>> listeners;
  std::int64_t nextListener = 1;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void setBundleURL(const Application& app, std::filesystem::path bundle) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.bundles[app.pid()] = std::move(bundle);
}

std::optional<std::filesystem::path> bundleURL(std::int32_t pid) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.bundles.find(pid);
  if (it == s.bundles.end()) return std::nullopt;
  return it->second;
}

void installApplication(const Desktop& desktop, std::string bundleID, std::filesystem::path bundle) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Entries of desktops that are gone are dropped here, so the table does not grow across tests.
  std::erase_if(s.installed, [](const Installed& i) { return i.desktop.expired(); });
  // Installing the same bundle id again on a desktop replaces its entry.
  std::erase_if(s.installed, [&](const Installed& i) { return i.key == &desktop && i.bundleID == bundleID; });
  s.installed.push_back({desktop.weak_from_this(), &desktop, std::move(bundleID), std::move(bundle)});
}

std::optional<std::filesystem::path> installedApplication(const Desktop& desktop, std::string_view bundleID) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (auto& i : s.installed)
    if (i.key == &desktop && !i.desktop.expired() && i.bundleID == bundleID) return i.bundle;
  return std::nullopt;
}

std::int64_t addActivationListener(ActivationListener listener) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.listeners.emplace_back(s.nextListener, std::move(listener));
  return s.nextListener++;
}

void removeActivationListener(std::int64_t id) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::erase_if(s.listeners, [&](auto& l) { return l.first == id; });
}

namespace detail {

void announceActivation(std::int32_t pid) {
  // The calls run on a copy outside the lock, so a listener may add or remove listeners without a
  // deadlock. A listener removed meanwhile is still called this time.
  std::vector<ActivationListener> listeners;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& [id, l] : s.listeners) listeners.push_back(l);
  }
  for (auto& l : listeners) l(pid);
}

}  // namespace detail

}  // namespace platform::sim
