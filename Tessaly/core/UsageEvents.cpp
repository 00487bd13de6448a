#include "core/UsageEvents.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kQueueCap = 100;
constexpr std::size_t kClaimLimit = 100;

std::optional<fs::path> queueFolder() {
  const pf::Value* group = pf::Bundle::main().objectForInfoDictionaryKey("VRELAppGroup");
  if (!group || !group->asString() || group->asString()->empty()) return std::nullopt;
  auto container = pf::containerForApplicationGroup(*group->asString());
  if (!container) return std::nullopt;
  return *container / "Events";
}
}  // namespace

std::optional<fs::path> eventsFolder() { return queueFolder(); }

void record(const std::string& event, const pf::Object& props) {
  auto folder = queueFolder();
  if (!folder) return;
  pf::files::createDirectory(*folder, true);
  // The cap counts every entry, claimed files and strangers included; a listing that fails
  // does not stop the write, which then succeeds or fails on its own.
  if (auto entries = pf::files::contents(*folder); entries && entries->size() >= kQueueCap) return;

  double now = pf::clock().now();
  auto at = static_cast<std::int64_t>(std::trunc(now * 1000.0));
  pf::Object body{{"event", event}, {"props", props}, {"at", at}};
  auto json = pf::serializeJSON(body);
  if (!json) return;
  std::string name = pf::formatInt(at) + "-" + pf::makeUUIDString() + ".json";
  // Durable as well as whole: a reader must never claim an empty file left by a power loss.
  pf::files::writeDurably(*folder / name, *json);
}

std::vector<pf::Object> takeAppEvents() {
  std::vector<pf::Object> events;
  auto folder = queueFolder();
  if (!folder) return events;
  auto entries = pf::files::contents(*folder);
  if (!entries) return events;

  std::vector<fs::path> queued;
  for (const auto& entry : *entries)
    if (entry.extension() == ".json" && entry.stem() != "") queued.push_back(entry);
  std::stable_sort(queued.begin(), queued.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  if (queued.size() > kClaimLimit) queued.resize(kClaimLimit);

  for (const auto& file : queued) {
    fs::path claimed = file;
    claimed += ".taken";
    // The rename is the claim: a reader that loses the race leaves the file to the winner.
    if (!pf::files::moveNoReplace(file, claimed)) continue;
    if (auto data = pf::files::read(claimed)) {
      if (auto value = pf::parseJSON(*data); value && value->asObject()) events.push_back(*value->asObject());
    }
    pf::files::remove(claimed);
  }
  return events;
}

bool UsageStats::enabled() {
  auto value = pf::UserDefaults::standard().object("usageStatsEnabled");
  if (value && value->isBool()) return *value->asBool();
  return true;
}

}  // namespace tessaly
