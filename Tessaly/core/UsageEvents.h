#pragma once
// The usage-event queue: one JSON file per event in the "Events" folder of the shared
// app-group container. Both deliverables compile this file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"

namespace tessaly {

// Queues one event file, or nothing (every failure is silent). Any thread.
void record(const std::string& event, const platform::foundation::Object& props = {});
// Claims, reads and deletes up to 100 queued events, oldest first. Any thread, any process.
// With `jsonBytes`, the events taken fit a JSON array of at most that many bytes: the first
// event that would not fit, and every later one, stay queued for the next reader.
std::vector<platform::foundation::Object> takeAppEvents(std::optional<std::size_t> jsonBytes = std::nullopt);
// The queue folder, when the bundle names a group and the group has a container.
std::optional<std::filesystem::path> eventsFolder();

struct UsageStats {
  UsageStats() = delete;
  // "usageStatsEnabled" when it is a Boolean, true otherwise.
  static bool enabled();
};

}  // namespace tessaly
