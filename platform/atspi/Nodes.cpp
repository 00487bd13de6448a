#include "platform/atspi/Nodes.h"

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

#include "platform/ax/Internal.h"

namespace platform::atspi {

using EA = ax::detail::ElementAccess;

namespace {

// Objects kept without a live handle before the table is swept, and the most it ever holds.
// Events name a new object each time an application draws (a few hundred bytes each), so an
// application that runs for days must not leave one entry per object it ever had.
constexpr std::size_t kSweepBound = 4096;
constexpr std::size_t kHandleLimit = 65536;

struct Entry {
  Node node;
  // Shared by every handle of the object; expired once none is left.
  std::weak_ptr<const void> keeper;
};

struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint64_t> ids;
  std::map<std::uint64_t, Entry> nodes;  // oldest first
  std::map<std::int32_t, std::string> apps;
  std::uint64_t next = 1;
  std::size_t sweepAt = kSweepBound;
};

// Never destroyed: the events thread looks nodes up until the process is gone, exit handlers
// included.
Table& table() {
  static auto* t = new Table;
  return *t;
}

std::string keyOf(const std::string& bus, const std::string& path) { return bus + '\n' + path; }

std::map<std::uint64_t, Entry>::iterator erase(Table& t, std::map<std::uint64_t, Entry>::iterator it) {
  t.ids.erase(keyOf(it->second.node.bus, it->second.node.path));
  return t.nodes.erase(it);
}

// Objects nobody holds a handle of are forgotten (asked again, they get a new number). At the
// limit the older half goes even while held: their handles then answer as elements that are
// gone.
void sweep(Table& t) {
  for (auto it = t.nodes.begin(); it != t.nodes.end();)
    it = it->second.keeper.expired() ? erase(t, it) : std::next(it);
  if (t.nodes.size() >= kHandleLimit)
    while (t.nodes.size() > kHandleLimit / 2) erase(t, t.nodes.begin());
  t.sweepAt = std::min(kHandleLimit, std::max(kSweepBound, 2 * t.nodes.size()));
}

}  // namespace

ax::AXUIElement handleFor(const Node& node) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  if (node.isRoot()) {
    t.apps[node.pid] = node.bus;
    return EA::application(node.pid);
  }
  std::string key = keyOf(node.bus, node.path);
  auto it = t.ids.find(key);
  if (it == t.ids.end()) {
    if (t.nodes.size() >= t.sweepAt) sweep(t);
    it = t.ids.emplace(std::move(key), t.next).first;
    t.nodes.emplace(t.next, Entry{node, {}});
    ++t.next;
  }
  auto& entry = t.nodes[it->second];
  auto keeper = entry.keeper.lock();
  if (!keeper) {
    keeper = std::make_shared<char>(0);
    entry.keeper = keeper;
  }
  return EA::element(entry.node.pid, it->second, std::move(keeper));
}

void forgetObject(const std::string& bus, const std::string& path) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.ids.find(keyOf(bus, path));
  if (it == t.ids.end()) return;
  t.nodes.erase(it->second);
  t.ids.erase(it);
}

void forgetConnection(const std::string& bus) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  for (auto it = t.nodes.begin(); it != t.nodes.end();)
    it = it->second.node.bus == bus ? erase(t, it) : std::next(it);
  for (auto it = t.apps.begin(); it != t.apps.end();)
    it = it->second == bus ? t.apps.erase(it) : std::next(it);
}

std::size_t handleTableSize() {
  std::lock_guard lock(table().mutex);
  return table().nodes.size();
}

std::vector<Node> applications(Call& call) {
  std::vector<Node> out;
  auto reply =
      call.method(kRegistryName, kRootPath, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
  if (!reply) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(a(so))", &iter);
  const char* bus = nullptr;
  const char* path = nullptr;
  std::vector<std::string> names;
  while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) names.emplace_back(bus);
  g_variant_iter_free(iter);
  for (auto& name : names) {
    auto pid = processOf(name, 1.0);
    // This process's own objects are served by its main loop, which may be the thread asking:
    // asking them would wait out the whole time-out.
    if (!pid || *pid == static_cast<std::int32_t>(getpid())) continue;
    Node n{name, kRootPath, *pid};
    out.push_back(n);
    std::lock_guard lock(table().mutex);
    table().apps[*pid] = name;
  }
  return out;
}

std::optional<Node> applicationOf(std::int32_t pid, Call& call) {
  {
    std::lock_guard lock(table().mutex);
    // An application that left the bus and came back (a new connection) is looked up again.
    if (auto it = table().apps.find(pid); it != table().apps.end() && !isGone(it->second))
      return Node{it->second, kRootPath, pid};
  }
  for (auto& app : applications(call))
    if (app.pid == pid) return app;
  return std::nullopt;
}

std::optional<Node> nodeFor(const ax::AXUIElement& element, Call& call) {
  if (EA::isSystemWide(element)) return std::nullopt;
  if (EA::isApplication(element)) return applicationOf(EA::pid(element), call);
  std::lock_guard lock(table().mutex);
  auto it = table().nodes.find(EA::id(element));
  if (it == table().nodes.end()) return std::nullopt;
  return it->second.node;
}

std::optional<Node> nodeFromBus(const std::string& bus, const std::string& path, double timeoutSeconds) {
  auto pid = processOf(bus, timeoutSeconds);
  if (!pid) return std::nullopt;
  return Node{bus, path, *pid};
}

}  // namespace platform::atspi
