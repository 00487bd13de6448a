#pragma once
// Reading one object of the accessibility bus: the calls a request is made of, each under the
// request's deadline (a failed call leaves the Call failed and gives an empty answer).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/atspi/Bus.h"
#include "platform/atspi/Nodes.h"
#include "platform/atspi/Roles.h"
#include "platform/foundation/Geometry.h"

namespace platform::atspi {

inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kAction = "org.a11y.atspi.Action";
inline constexpr const char* kHypertext = "org.a11y.atspi.Hypertext";
inline constexpr const char* kHyperlink = "org.a11y.atspi.Hyperlink";
inline constexpr const char* kDocument = "org.a11y.atspi.Document";
inline constexpr const char* kValue = "org.a11y.atspi.Value";
inline constexpr const char* kCollection = "org.a11y.atspi.Collection";

// Root-window coordinates, as the bus gives them.
struct Box {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// A root-window box in Accessibility coordinates (from the first screen's top left).
foundation::CGRect toScreen(const Box& b);

// Kept per object (up to a bound): an object's role does not change over its life.
std::uint32_t roleOf(Call& c, const Node& n);
States statesOf(Call& c, const Node& n);
// Cached per object (up to a bound): an object's interfaces do not change.
std::vector<std::string> interfacesOf(Call& c, const Node& n);
bool implements(Call& c, const Node& n, const char* interface);
// Kept per object for a moment (Objects.cpp): walks up to the window come several in a row.
std::optional<Node> parentOf(Call& c, const Node& n);
std::vector<Node> childrenOf(Call& c, const Node& n);
std::string stringProperty(Call& c, const Node& n, const char* interface, const char* name);
std::optional<Box> extentsOf(Call& c, const Node& n);
// The top-level windows of the application `app` (its root's children with a window role).
std::vector<Node> windowsOf(Call& c, const Node& app);
// The text of an object with the text interface: its first `characters` characters, all of it
// when negative.
std::u16string textOf(Call& c, const Node& n, std::int64_t characters = -1);
// The selection (character offsets, start <= end), or the caret as an empty selection.
std::pair<std::int64_t, std::int64_t> selectionOf(Call& c, const Node& n);
// The focused object of an application, absent when none has the focus. Of several that say
// they have it, the one on the screen (see Objects.cpp).
std::optional<Node> focusedIn(Call& c, const Node& app);
// The application whose window is active; absent when none is.
std::optional<Node> activeApplication(Call& c);
// The deepest object at a root-window point under `from`.
std::optional<Node> deepestAt(Call& c, const Node& from, std::int32_t x, std::int32_t y);

// The accessibility bus's last focused object of a process, as events told it.
void rememberFocus(const Node& n);
std::optional<Node> rememberedFocus(std::int32_t pid);
// The connection left the bus: its interfaces, roles, parents and focus are forgotten.
void forgetRemembered(const std::string& bus);
// The object is gone (defunct): what was remembered of it is forgotten.
void forgetRemembered(const std::string& bus, const std::string& path);

}  // namespace platform::atspi
