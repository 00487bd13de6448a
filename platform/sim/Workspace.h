#pragma once
// What the workspace knows of simulated applications beyond their Accessibility: where their
// bundles lie on disk (tests lay out real folders, so the workspace's answers read real files),
// which applications are installed without running, and who hears about activations.
//
// Process ids are unique across desktops, so bundle locations are kept by process id; installed
// applications belong to the desktop they were installed on.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sim/Application.h"
#include "platform/sim/Desktop.h"

namespace platform::sim {

// The bundle of a running simulated application.
void setBundleURL(const Application& app, std::filesystem::path bundle);
std::optional<std::filesystem::path> bundleURL(std::int32_t pid);

// An application installed on the desktop, whether it runs or not.
void installApplication(const Desktop& desktop, std::string bundleID, std::filesystem::path bundle);
std::optional<std::filesystem::path> installedApplication(const Desktop& desktop, std::string_view bundleID);

// Told the process id of every application that becomes frontmost (Desktop::activate), on the
// thread that activated it. Returns an id for removeActivationListener.
using ActivationListener = std::function<void(std::int32_t pid)>;
std::int64_t addActivationListener(ActivationListener listener);
void removeActivationListener(std::int64_t id);

namespace detail {
void announceActivation(std::int32_t pid);
}

}  // namespace platform::sim
