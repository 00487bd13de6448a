#include "platform/atspi/Nodes.h"

#include <map>
#include <mutex>

#include <unistd.h>

#include "platform/ax/Internal.h"

namespace platform::atspi {

using EA = ax::detail::ElementAccess;

namespace {

struct Table {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> ids;
  std::map<std::uint64_t, Node> nodes;
  std::map<std::int32_t, std::string> apps;
  std::uint64_t next = 1;
};

// Never destroyed: the events thread looks nodes up until the process is gone, exit handlers
// included.
Table& table() {
  static auto* t = new Table;
  return *t;
}

}  // namespace

ax::AXUIElement handleFor(const Node& node) {
  if (node.isRoot()) {
    std::lock_guard lock(table().mutex);
    table().apps[node.pid] = node.bus;
    return EA::application(node.pid);
  }
  auto& t = table();
  std::lock_guard lock(t.mutex);
  std::string key = node.bus + '\n' + node.path;
  auto it = t.ids.find(key);
  std::uint64_t id;
  if (it != t.ids.end()) {
    id = it->second;
  } else {
    id = t.next++;
    t.ids.emplace(key, id);
    t.nodes.emplace(id, node);
  }
  return EA::element(t.nodes[id].pid, id);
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
  return it->second;
}

std::optional<Node> nodeFromBus(const std::string& bus, const std::string& path, double timeoutSeconds) {
  auto pid = processOf(bus, timeoutSeconds);
  if (!pid) return std::nullopt;
  return Node{bus, path, *pid};
}

}  // namespace platform::atspi
