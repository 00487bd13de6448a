#include "platform/atspi/Objects.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/atspi/ScreenOrigin.h"
#include "platform/foundation/Text.h"

namespace platform::atspi {

namespace {

std::vector<Node> references(GVariant* array, std::int32_t pid) {
  std::vector<Node> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char* bus = nullptr;
  const char* path = nullptr;
  while (g_variant_iter_next(&iter, "(&s&o)", &bus, &path))
    if (std::string(path) != kNullPath) out.push_back(Node{bus, path, pid});
  return out;
}

std::optional<Node> reference(GVariant* pair, std::int32_t pid) {
  const char* bus = nullptr;
  const char* path = nullptr;
  g_variant_get(pair, "(&s&o)", &bus, &path);
  if (!path || std::string(path) == kNullPath || !bus || !*bus) return std::nullopt;
  return Node{bus, path, pid};
}

// Objects whose interfaces are remembered; past it the memory starts again (it is only a cache).
constexpr std::size_t kInterfaceBound = 4096;

// Past this many objects, roles and parents kept start again.
constexpr std::size_t kStructureBound = 4096;
// How long an object's parent, once read, is taken to stand: walks up to the window are made
// several times in a row by one piece of work (following a field, drawing over it), and an
// object is almost never moved to another parent meanwhile; a move is seen this much later.
constexpr std::int64_t kParentMicros = 2'000'000;

struct Remembered {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> interfaces;
  std::map<std::int32_t, Node> focus;
  // An object's role does not change over its life (as its interfaces).
  std::map<std::string, std::uint32_t> roles;
  std::map<std::string, std::pair<std::int64_t, std::optional<Node>>> parents;  // read at, parent
};

template <typename Map>
void erasePrefix(Map& map, const std::string& prefix) {
  for (auto it = map.lower_bound(prefix);
       it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
    it = map.erase(it);
}

std::string keyOf(const Node& n) { return n.bus + '\n' + n.path; }

// Never destroyed: the events thread remembers focus until the process is gone, exit handlers
// included.
Remembered& remembered() {
  static auto* r = new Remembered;
  return *r;
}

}  // namespace

foundation::CGRect toScreen(const Box& b) {
  auto o = primaryOrigin();
  return foundation::CGRectMake(b.x - o.x, b.y - o.y, b.width, b.height);
}

std::uint32_t roleOf(Call& c, const Node& n) {
  auto& r = remembered();
  std::string key = keyOf(n);
  {
    std::lock_guard lock(r.mutex);
    if (auto it = r.roles.find(key); it != r.roles.end()) return it->second;
  }
  auto reply = c.method(n.bus, n.path, kAccessible, "GetRole", nullptr, "(u)");
  if (!reply) return 0;
  guint32 role = 0;
  g_variant_get(reply.get(), "(u)", &role);
  std::lock_guard lock(r.mutex);
  if (r.roles.size() >= kStructureBound) r.roles.clear();
  r.roles[key] = role;
  return role;
}

States statesOf(Call& c, const Node& n) {
  auto reply = c.method(n.bus, n.path, kAccessible, "GetState", nullptr, "(au)");
  States s;
  if (!reply) return s;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(au)", &iter);
  guint32 word = 0;
  int index = 0;
  while (g_variant_iter_next(iter, "u", &word)) {
    if (index < 2) s.bits |= static_cast<std::uint64_t>(word) << (32 * index);
    ++index;
  }
  g_variant_iter_free(iter);
  return s;
}

std::vector<std::string> interfacesOf(Call& c, const Node& n) {
  auto& r = remembered();
  std::string key = keyOf(n);
  {
    std::lock_guard lock(r.mutex);
    if (auto it = r.interfaces.find(key); it != r.interfaces.end()) return it->second;
  }
  auto reply = c.method(n.bus, n.path, kAccessible, "GetInterfaces", nullptr, "(as)");
  if (!reply) return {};
  std::vector<std::string> list;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  const char* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) list.emplace_back(name);
  g_variant_iter_free(iter);
  std::lock_guard lock(r.mutex);
  if (r.interfaces.size() >= kInterfaceBound) r.interfaces.clear();
  r.interfaces.emplace(std::move(key), list);
  return list;
}

bool implements(Call& c, const Node& n, const char* interface) {
  auto has = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), interface) != list.end();
  };
  {
    auto& r = remembered();
    std::lock_guard lock(r.mutex);
    if (auto it = r.interfaces.find(keyOf(n)); it != r.interfaces.end()) return has(it->second);
  }
  return has(interfacesOf(c, n));
}

std::optional<Node> parentOf(Call& c, const Node& n) {
  if (n.isRoot()) return std::nullopt;
  auto& r = remembered();
  std::string key = keyOf(n);
  {
    std::lock_guard lock(r.mutex);
    if (auto it = r.parents.find(key);
        it != r.parents.end() && g_get_monotonic_time() - it->second.first < kParentMicros)
      return it->second.second;
  }
  auto asked = g_get_monotonic_time();
  auto value = c.property(n.bus, n.path, kAccessible, "Parent");
  if (!value) return std::nullopt;
  auto parent = reference(value.get(), n.pid);
  std::lock_guard lock(r.mutex);
  if (r.parents.size() >= kStructureBound) r.parents.clear();
  r.parents[key] = {asked, parent};
  return parent;
}

std::vector<Node> childrenOf(Call& c, const Node& n) {
  auto reply = c.method(n.bus, n.path, kAccessible, "GetChildren", nullptr, "(a(so))");
  if (!reply) return {};
  Variant array(g_variant_get_child_value(reply.get(), 0));
  return references(array.get(), n.pid);
}

std::string stringProperty(Call& c, const Node& n, const char* interface, const char* name) {
  auto value = c.property(n.bus, n.path, interface, name);
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return {};
  return g_variant_get_string(value.get(), nullptr);
}

std::optional<Box> extentsOf(Call& c, const Node& n) {
  auto reply = c.method(n.bus, n.path, kComponent, "GetExtents", g_variant_new("(u)", 0u), "((iiii))");
  if (!reply) return std::nullopt;
  Box b;
  g_variant_get(reply.get(), "((iiii))", &b.x, &b.y, &b.width, &b.height);
  return b;
}

std::vector<Node> windowsOf(Call& c, const Node& app) {
  std::vector<Node> out;
  for (auto& child : childrenOf(c, app))
    if (isWindowRole(roleOf(c, child))) out.push_back(child);
  return out;
}

std::u16string textOf(Call& c, const Node& n, std::int64_t characters) {
  gint32 end = characters < 0 || characters >= G_MAXINT32 ? -1 : static_cast<gint32>(characters);
  auto reply = c.method(n.bus, n.path, kText, "GetText", g_variant_new("(ii)", 0, end), "(s)");
  if (!reply) return {};
  const char* text = nullptr;
  g_variant_get(reply.get(), "(&s)", &text);
  return foundation::toUTF16(text ? text : "");
}

std::pair<std::int64_t, std::int64_t> selectionOf(Call& c, const Node& n) {
  auto count = c.method(n.bus, n.path, kText, "GetNSelections", nullptr, "(i)");
  gint32 selections = 0;
  if (count) g_variant_get(count.get(), "(i)", &selections);
  if (selections > 0) {
    auto reply = c.method(n.bus, n.path, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)");
    if (reply) {
      gint32 start = 0, end = 0;
      g_variant_get(reply.get(), "(ii)", &start, &end);
      if (start > end) std::swap(start, end);
      if (start >= 0) return {start, end};
    }
  }
  auto caret = c.property(n.bus, n.path, kText, "CaretOffset");
  gint32 at = 0;
  if (caret && g_variant_is_of_type(caret.get(), G_VARIANT_TYPE_INT32)) at = g_variant_get_int32(caret.get());
  at = std::max(at, 0);
  return {at, at};
}

namespace {

bool sameObject(const Node& a, const Node& b) { return a.bus == b.bus && a.path == b.path; }

// Several objects of an application may say they have the focus: a browser keeps an empty
// document under its frame focused beside the field being written in. The one the last focus
// event named wins when it is among them and on the screen; else the last one that is showing
// with a box of some size (the matches come in tree order, so of an object and its descendant
// the descendant); else the last one, as before.
std::optional<Node> likeliestFocus(Call& c, const std::vector<Node>& found) {
  auto onScreen = [&](const Node& n) {
    bool shown = statesOf(c, n).has(kStateShowing);
    auto box = shown ? extentsOf(c, n) : std::nullopt;
    // An object that went meanwhile just doesn't count; an application that stopped answering
    // ends the request.
    if (c.failed() && c.error() != ax::kAXErrorCannotComplete) c.forgive();
    return box && box->width > 0 && box->height > 0;
  };
  if (auto last = rememberedFocus(found.front().pid))
    for (auto& n : found)
      if (sameObject(n, *last) && onScreen(n)) return n;
  for (auto it = found.rbegin(); it != found.rend() && !c.failed(); ++it)
    if (onScreen(*it)) return *it;
  if (c.failed()) return std::nullopt;
  return found.back();
}

}  // namespace

std::optional<Node> focusedIn(Call& c, const Node& app) {
  // The objects of the application that have the focused state, in one call.
  GVariantBuilder states;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  g_variant_builder_add(&states, "i", static_cast<gint32>(1u << kStateFocused));
  g_variant_builder_add(&states, "i", 0);
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  GVariantBuilder roles;
  g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
  GVariantBuilder interfaces;
  g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
  GVariant* rule =
      g_variant_new("(aiia{ss}iaiiasib)", &states, 1, &attributes, 1, &roles, 1, &interfaces, 1, FALSE);
  auto reply = c.method(app.bus, app.path, kCollection, "GetMatches",
                        g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, 1u, 0, TRUE), "(a(so))");
  if (reply) {
    Variant array(g_variant_get_child_value(reply.get(), 0));
    auto found = references(array.get(), app.pid);
    if (found.size() == 1) return found.front();
    if (!found.empty()) return likeliestFocus(c, found);
  } else if (c.error() != ax::kAXErrorCannotComplete && c.error() != ax::kAXErrorInvalidUIElement) {
    c.forgive();
  }
  if (c.failed()) return std::nullopt;
  // Without the collection interface: the object the last focus event named, while it still
  // has the focus.
  if (auto last = rememberedFocus(app.pid)) {
    auto s = statesOf(c, *last);
    if (c.failed()) {
      c.forgive();
      return std::nullopt;
    }
    if (s.has(kStateFocused)) return last;
  }
  return std::nullopt;
}

std::optional<Node> activeApplication(Call& c) {
  for (auto& app : applications(c)) {
    for (auto& w : childrenOf(c, app)) {
      if (statesOf(c, w).has(kStateActive)) return app;
      if (c.failed()) break;
    }
    // One application that does not answer does not hide the others.
    c.forgive();
  }
  return std::nullopt;
}

namespace {

bool contains(const Box& b, std::int32_t x, std::int32_t y) {
  return x >= b.x && y >= b.y && x < b.x + b.width && y < b.y + b.height;
}

// A shown child whose box holds the point; when none does, a grandchild's, as some containers
// (a notebook's page) report a box that is not where their content lies.
std::optional<Node> childAt(Call& c, const Node& n, std::int32_t x, std::int32_t y) {
  auto kids = childrenOf(c, n);
  if (kids.size() > 256) return std::nullopt;
  std::vector<Node> shown;
  for (auto it = kids.rbegin(); it != kids.rend() && !c.failed(); ++it) {
    if (!statesOf(c, *it).has(kStateShowing)) continue;
    shown.push_back(*it);
    auto box = extentsOf(c, *it);
    if (box && contains(*box, x, y)) return *it;
  }
  for (auto& k : shown) {
    auto grandchildren = childrenOf(c, k);
    if (grandchildren.size() > 256) continue;
    for (auto it = grandchildren.rbegin(); it != grandchildren.rend() && !c.failed(); ++it) {
      if (!statesOf(c, *it).has(kStateShowing)) continue;
      auto box = extentsOf(c, *it);
      if (box && contains(*box, x, y)) return *it;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Node> deepestAt(Call& c, const Node& from, std::int32_t x, std::int32_t y) {
  Node current = from;
  for (int depth = 0; depth < 64 && !c.failed(); ++depth) {
    std::optional<Node> next;
    if (implements(c, current, kComponent)) {
      auto reply = c.method(current.bus, current.path, kComponent, "GetAccessibleAtPoint",
                            g_variant_new("(iiu)", x, y, 0u), "((so))");
      if (reply) {
        Variant pair(g_variant_get_child_value(reply.get(), 0));
        next = reference(pair.get(), current.pid);
        if (next && next->bus == current.bus && next->path == current.path) next.reset();
      } else if (c.error() != ax::kAXErrorCannotComplete) {
        c.forgive();
      }
    }
    if (!next) next = childAt(c, current, x, y);
    if (!next) break;
    current = *next;
  }
  return current;
}

void rememberFocus(const Node& n) {
  std::lock_guard lock(remembered().mutex);
  remembered().focus[n.pid] = n;
}

void forgetRemembered(const std::string& bus) {
  auto& r = remembered();
  std::lock_guard lock(r.mutex);
  std::string prefix = bus + '\n';
  erasePrefix(r.interfaces, prefix);
  erasePrefix(r.roles, prefix);
  erasePrefix(r.parents, prefix);
  for (auto it = r.focus.begin(); it != r.focus.end();)
    it = it->second.bus == bus ? r.focus.erase(it) : std::next(it);
}

void forgetRemembered(const std::string& bus, const std::string& path) {
  auto& r = remembered();
  std::lock_guard lock(r.mutex);
  std::string key = bus + '\n' + path;
  r.interfaces.erase(key);
  r.roles.erase(key);
  r.parents.erase(key);
}

std::optional<Node> rememberedFocus(std::int32_t pid) {
  std::lock_guard lock(remembered().mutex);
  auto it = remembered().focus.find(pid);
  if (it == remembered().focus.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::atspi
