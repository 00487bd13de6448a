#pragma once
// The objects of the accessibility bus behind this process's element handles. A handle carries
// a process id and a number; the number stands for one (connection, object path) pair while the
// object is remembered, and an application's root object is its application element.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/atspi/Bus.h"
#include "platform/ax/AXUIElement.h"

namespace platform::atspi {

inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kNullPath = "/org/a11y/atspi/null";
inline constexpr const char* kRegistryName = "org.a11y.atspi.Registry";

struct Node {
  std::string bus;
  std::string path;
  std::int32_t pid = 0;
  bool isRoot() const { return path == kRootPath; }
};

// The handle of an object; `pid` is the process it belongs to. An object is remembered while a
// handle of it lives (and a while after, up to a bound), until it or its application is gone.
ax::AXUIElement handleFor(const Node& node);
// The object is gone (defunct, or its application says there is no such object).
void forgetObject(const std::string& bus, const std::string& path);
// The connection left the bus: its objects and its application are forgotten.
void forgetConnection(const std::string& bus);
// Objects remembered now (for tests).
std::size_t handleTableSize();
// The object behind a handle, absent for the system-wide element and for an application the bus
// does not know (asked through `call`).
std::optional<Node> nodeFor(const ax::AXUIElement& element, Call& call);
// The root objects of the applications on the bus, each with its process id; this process is
// not among them.
std::vector<Node> applications(Call& call);
// The root object of the application with that process id.
std::optional<Node> applicationOf(std::int32_t pid, Call& call);
// A node of a connection met without a handle (an event's source): its process from the bus.
std::optional<Node> nodeFromBus(const std::string& bus, const std::string& path, double timeoutSeconds);

}  // namespace platform::atspi
