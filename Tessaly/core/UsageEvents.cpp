#include "core/UsageEvents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Log.h"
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
// An event is a name, a few properties and a time: far below this. Anything larger was not
// written by record() and is not read into memory.
constexpr std::size_t kEventFileLimit = 64 * 1024;

std::optional<fs::path> queueFolder() {
  const pf::Value* group = pf::Bundle::main().objectForInfoDictionaryKey("VRELAppGroup");
  if (!group || !group->asString() || group->asString()->empty()) return std::nullopt;
  auto container = pf::containerForApplicationGroup(*group->asString());
  if (!container) return std::nullopt;
  return *container / "Events";
}

// The whole of a claimed event file, when it is a regular file of at most kEventFileLimit
// bytes. Read without blocking, so a FIFO left in the folder cannot hold the reader.
std::optional<std::string> readClaimed(const fs::path& file) {
  pf::Error error;
  auto data = pf::files::readRegularFile(file, &error, kEventFileLimit, /*followLinks=*/false);
  if (data) return data;
  const pf::Error* posix = error.underlying ? error.underlying.get() : &error;
  if (posix->code == EINVAL)
    pf::systemLog("A queued usage event was skipped: it is not a regular file.");
  else if (posix->code == EFBIG)
    pf::systemLog("A queued usage event was skipped: it is larger than the limit of " +
                  pf::formatInt(kEventFileLimit) + " bytes.");
  else
    pf::systemLog("A queued usage event could not be read.");
  return std::nullopt;
}

// A folder is never an event, whatever its name: it and everything in it stay as they are.
bool isFolder(const fs::path& entry) {
  struct stat info {};
  return ::lstat(entry.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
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

std::vector<pf::Object> takeAppEvents(std::optional<std::size_t> jsonBytes) {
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
  // The brackets of the array; each event then costs its JSON and a comma after the first.
  std::size_t room = jsonBytes ? (*jsonBytes >= 2 ? *jsonBytes - 2 : 0) : 0;

  for (const auto& file : queued) {
    if (isFolder(file)) {
      pf::systemLog("A folder named like a queued usage event was left alone: " + file.filename().string());
      continue;
    }
    fs::path claimed = file;
    claimed += ".taken";
    // The rename is the claim: a reader that loses the race leaves the file to the winner.
    if (!pf::files::moveNoReplace(file, claimed)) continue;
    // A file that cannot be read, is too large or is not an event is removed with the claim;
    // only that one name goes, never anything below it (a folder swapped in after the look
    // above is put back).
    if (auto data = readClaimed(claimed)) {
      if (auto value = pf::parseJSON(*data); value && value->asObject()) {
        if (jsonBytes) {
          auto json = pf::serializeJSON(*value);
          std::size_t cost = (json ? json->size() : 0) + (events.empty() ? 0 : 1);
          if (cost > room && !events.empty()) {
            // Not this time: it goes back under its own name and waits for the next ask, with
            // everything after it, so the order stays.
            if (!pf::files::moveNoReplace(claimed, file))
              pf::systemLog("A queued usage event could not be put back for the next reader.");
            break;
          }
          if (cost > room) {
            pf::systemLog("A queued usage event was skipped: it is larger than a whole answer.");
            ::unlink(claimed.c_str());
            continue;
          }
          room -= cost;
        }
        events.push_back(*value->asObject());
      }
    }
    if (::unlink(claimed.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) {
      pf::files::moveNoReplace(claimed, file);
      pf::systemLog("A folder named like a queued usage event was left alone: " + file.filename().string());
    }
  }
  return events;
}

bool UsageStats::enabled() {
  auto value = pf::UserDefaults::standard().object("usageStatsEnabled");
  if (value && value->isBool()) return *value->asBool();
  return true;
}

}  // namespace tessaly
