#include "platform/atspi/KeptAnswers.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

#include "platform/atspi/TextQueries.h"

namespace platform::atspi {

namespace {

// Applications with something kept, and answers kept per application; past these the memory
// starts again (it is only a cache).
constexpr std::size_t kApplications = 64;
constexpr std::size_t kAnswers = 512;
constexpr std::int64_t kMeasuredWithinMicros = static_cast<std::int64_t>(kMeasuredWithin * 1e6);

struct Application {
  std::uint64_t serial = 0;  // changes heard, writes and drops
  // When a range box was last measured, and since when every one measured stood still: boxes
  // kept since then are still where they were.
  std::int64_t lastMeasured = 0;
  std::int64_t stillSince = 0;
  std::map<std::string, std::pair<std::int64_t, Box>> extents;  // path: (kept at, box)
  std::map<std::tuple<std::string, std::int32_t, std::int32_t>, std::pair<std::int64_t, std::int32_t>>
      offsets;
  std::map<std::tuple<std::string, std::int64_t, std::int64_t>, Box> ranges;
  std::optional<Node> focus;

  void drop(std::int64_t now) {
    extents.clear();
    offsets.clear();
    ranges.clear();
    focus.reset();
    stillSince = now;
  }
  // Kept boxes and offsets may be answered: boxes of ranges are being measured and stood still
  // since the answer was kept.
  bool still(std::int64_t keptAt, std::int64_t now) const {
    return lastMeasured > 0 && now - lastMeasured <= kMeasuredWithinMicros && keptAt >= stillSince;
  }
};

struct Kept {
  std::mutex mutex;
  std::map<std::string, Application> applications;
  std::uint64_t serials = 0;  // never reused, so a remade entry never matches an old serial

  Application& of(const std::string& bus) {
    auto it = applications.find(bus);
    if (it != applications.end()) return it->second;
    if (applications.size() >= kApplications) applications.clear();
    auto& a = applications[bus];
    a.serial = ++serials;
    return a;
  }
  void drop(Application& a, std::int64_t now) {
    a.drop(now);
    a.serial = ++serials;
  }
};

// Never destroyed: the events thread may tell it of changes while the exit handlers run.
Kept& kept() {
  static auto* k = new Kept;
  return *k;
}

bool sameBox(const Box& a, const Box& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

bool trusted(const std::string& bus) { return isHeard(bus) && !isGone(bus); }

bool named(const Node& app, const Node& focus) {
  auto last = rememberedFocus(app.pid);
  return last && last->bus == focus.bus && last->path == focus.path;
}

}  // namespace

std::uint64_t heardSerial(const std::string& bus) {
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  return k.of(bus).serial;
}

std::optional<Box> keptExtentsOf(Call& c, const Node& n) {
  auto& k = kept();
  std::uint64_t serial = 0;
  bool trust = trusted(n.bus);
  if (trust) {
    std::lock_guard lock(k.mutex);
    auto& a = k.of(n.bus);
    auto now = g_get_monotonic_time();
    if (auto it = a.extents.find(n.path); it != a.extents.end()) {
      if (a.still(it->second.first, now)) return it->second.second;
    }
    serial = a.serial;
  }
  auto asked = g_get_monotonic_time();
  auto box = extentsOf(c, n);
  if (!box || !trust) return box;
  std::lock_guard lock(k.mutex);
  auto& a = k.of(n.bus);
  auto it = a.extents.find(n.path);
  // A box read afresh that differs from the one kept: the application moved something without
  // a word, so nothing else kept of it can be trusted either.
  if (it != a.extents.end() && !sameBox(it->second.second, *box)) {
    k.drop(a, asked);
    return box;
  }
  if (a.serial != serial) return box;
  if (a.extents.size() >= kAnswers) a.extents.clear();
  a.extents[n.path] = {asked, *box};
  return box;
}

std::int32_t keptOffsetAt(Call& c, const Node& n, std::int32_t x, std::int32_t y) {
  auto& k = kept();
  std::uint64_t serial = 0;
  bool trust = trusted(n.bus);
  auto key = std::make_tuple(n.path, x, y);
  if (trust) {
    std::lock_guard lock(k.mutex);
    auto& a = k.of(n.bus);
    auto now = g_get_monotonic_time();
    if (auto it = a.offsets.find(key); it != a.offsets.end() && a.still(it->second.first, now))
      return it->second.second;
    serial = a.serial;
  }
  auto asked = g_get_monotonic_time();
  auto reply = c.method(n.bus, n.path, kText, "GetOffsetAtPoint", g_variant_new("(iiu)", x, y, 0u), "(i)");
  gint32 at = -1;
  if (reply) g_variant_get(reply.get(), "(i)", &at);
  if (!reply || !trust) return at;
  std::lock_guard lock(k.mutex);
  auto& a = k.of(n.bus);
  if (auto it = a.offsets.find(key); it != a.offsets.end() && it->second.second != at) {
    k.drop(a, asked);
    return at;
  }
  if (a.serial != serial) return at;
  if (a.offsets.size() >= kAnswers) a.offsets.clear();
  a.offsets[key] = {asked, at};
  return at;
}

std::optional<Node> keptFocus(const Node& app) {
  if (!trusted(app.bus)) return std::nullopt;
  std::optional<Node> focus;
  {
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    focus = k.of(app.bus).focus;
  }
  if (!focus || !named(app, *focus)) return std::nullopt;
  return focus;
}

void keepFocus(const Node& app, std::uint64_t serial, const Node& focus) {
  // Where the search and the events disagree (a browser keeps more than one object focused),
  // the search runs every time, as it would without events.
  if (!trusted(app.bus) || !named(app, focus)) return;
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  auto& a = k.of(app.bus);
  if (a.serial == serial) a.focus = focus;
}

void rangeMeasured(const Node& n, std::int64_t start, std::int64_t end, const Box& box) {
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  auto& a = k.of(n.bus);
  auto now = g_get_monotonic_time();
  // Nobody measured for a while: what was kept meanwhile is not known to have stood still.
  if (a.lastMeasured == 0 || now - a.lastMeasured > kMeasuredWithinMicros) a.stillSince = now;
  a.lastMeasured = now;
  auto key = std::make_tuple(n.path, start, end);
  auto it = a.ranges.find(key);
  if (it != a.ranges.end() && !sameBox(it->second, box)) {
    k.drop(a, now);
  } else if (it == a.ranges.end() && a.ranges.size() >= kAnswers) {
    a.ranges.clear();
  }
  a.ranges[key] = box;
}

namespace {

void dropAll(const std::string& bus) {
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  auto it = k.applications.find(bus);
  if (it != k.applications.end()) k.drop(it->second, g_get_monotonic_time());
}

// States whose change leaves every box and the focus where they were. A plain array: the events
// thread may still ask while the process exits, after destructors of statics have run.
bool marksOnly(const std::string& state) {
  static constexpr std::string_view states[] = {"checked",  "pressed",     "armed",         "sensitive",
                                                "enabled",  "has-tooltip", "indeterminate", "busy",
                                                "animated", "visited",     "required",      "invalid-entry"};
  return std::find(std::begin(states), std::end(states), state) != std::end(states);
}

}  // namespace

void heardChange(const std::string& bus, const std::string& member, const std::string& detail) {
  if (member == "StateChanged" && marksOnly(detail)) return;
  dropAll(bus);
}

void touched(const std::string& bus) { dropAll(bus); }

void forgetKept() {
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  auto now = g_get_monotonic_time();
  for (auto& [bus, a] : k.applications) k.drop(a, now);
}

void forgetKept(const std::string& bus) {
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  k.applications.erase(bus);
}

}  // namespace platform::atspi
