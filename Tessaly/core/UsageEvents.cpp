#include "core/UsageEvents.h"

#include <fcntl.h>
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
// bytes. Opened without blocking, so a FIFO left in the folder cannot hold the reader.
std::optional<std::string> readClaimed(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    pf::systemLog("A queued usage event was skipped: it is not a regular file.");
  } else if (static_cast<std::uint64_t>(st.st_size) > kEventFileLimit) {
    pf::systemLog("A queued usage event of " + pf::formatInt(static_cast<std::int64_t>(st.st_size)) +
                  " bytes was skipped: the limit is " + pf::formatInt(kEventFileLimit) + " bytes.");
  } else {
    // Read one byte past the limit, so a file that grew after the check is still refused.
    std::string data(kEventFileLimit + 1, '\0');
    std::size_t have = 0;
    bool failed = false;
    while (have < data.size()) {
      ssize_t n = ::read(fd, data.data() + have, data.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (failed) {
      pf::systemLog("A queued usage event could not be read.");
    } else if (have > kEventFileLimit) {
      pf::systemLog("A queued usage event was skipped: it grew past the limit of " +
                    pf::formatInt(kEventFileLimit) + " bytes.");
    } else {
      data.resize(have);
      out = std::move(data);
    }
  }
  ::close(fd);
  return out;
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
    // A file that cannot be read, is too large or is not an event is removed with the claim.
    if (auto data = readClaimed(claimed)) {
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
