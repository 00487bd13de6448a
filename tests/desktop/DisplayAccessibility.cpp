/*
 * Reads other programs' interfaces over the accessibility bus through libatspi. A search starts at
 * the desktop, finds the application by process id and walks down its tree; the Element it gives
 * then answers for text, states and places on the screen. Each of these answers is a fresh query,
 * and a missing object or interface comes back as an empty value, false or -1 instead of an error.
 */
#include "desktop/DisplayAccessibility.h"

#include <atspi/atspi.h>

#include <algorithm>

namespace tessaly::desktop {

namespace {

// Frees the error and sets it back to null, since GLib wants a null error at the start of a call
// and the loops below reuse one variable.
void drop(GError*& error) {
  if (error) g_error_free(error);
  error = nullptr;
}

// Takes ownership of the string and frees it; null, as after a failed call, becomes an empty
// string.
std::string take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

// An empty box adds nothing, so its position cannot stretch the result. For example, 10 x 10 boxes
// at (0, 0) and (20, 5) give (0, 0, 30 x 15), the gap included.
Box Box::united(const Box& other) const {
  if (empty()) return other;
  if (other.empty()) return *this;
  int left = std::min(x, other.x), top = std::min(y, other.y);
  return {left, top, std::max(right(), other.right()) - left, std::max(bottom(), other.bottom()) - top};
}

std::string describe(const Box& box) {
  return "(" + std::to_string(box.x) + ", " + std::to_string(box.y) + ", " + std::to_string(box.width) +
         " x " + std::to_string(box.height) + ")";
}

Element::~Element() {
  if (object_) g_object_unref(object_);
}
Element::Element(const Element& other) : object_(other.object_) {
  if (object_) g_object_ref(object_);
}
Element& Element::operator=(const Element& other) {
  if (this != &other) {
    // The new object is referenced before the old one is let go: both may be the same object held
    // by two Elements, and its count must not touch zero between.
    if (other.object_) g_object_ref(other.object_);
    if (object_) g_object_unref(object_);
    object_ = other.object_;
  }
  return *this;
}

std::string Element::roleName() const {
  if (!object_) return {};
  GError* error = nullptr;
  std::string out = take(atspi_accessible_get_role_name(object_, &error));
  drop(error);
  return out;
}

std::string Element::name() const {
  if (!object_) return {};
  GError* error = nullptr;
  std::string out = take(atspi_accessible_get_name(object_, &error));
  drop(error);
  return out;
}

namespace {
bool hasState(AtspiAccessible* object, AtspiStateType state) {
  if (!object) return false;
  AtspiStateSet* set = atspi_accessible_get_state_set(object);
  if (!set) return false;
  bool on = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return on;
}
}  // namespace

bool Element::focused() const { return hasState(object_, ATSPI_STATE_FOCUSED); }
bool Element::editable() const { return hasState(object_, ATSPI_STATE_EDITABLE); }

// Unlike characterBox, this hands on a box without width or height as it is, so callers that need
// an area check empty() themselves.
std::optional<Box> Element::extents() const {
  if (!object_) return std::nullopt;
  AtspiComponent* component = atspi_accessible_get_component_iface(object_);
  if (!component) return std::nullopt;
  GError* error = nullptr;
  AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
  g_object_unref(component);
  drop(error);
  if (!rect) return std::nullopt;
  Box box{rect->x, rect->y, rect->width, rect->height};
  g_boxed_free(ATSPI_TYPE_RECT, rect);
  return box;
}

std::string Element::text() const {
  if (!object_) return {};
  AtspiText* text = atspi_accessible_get_text_iface(object_);
  if (!text) return {};
  GError* error = nullptr;
  // From 0 to -1 asks for the whole text.
  std::string out = take(atspi_text_get_text(text, 0, -1, &error));
  drop(error);
  g_object_unref(text);
  return out;
}

int Element::caret() const {
  if (!object_) return -1;
  AtspiText* text = atspi_accessible_get_text_iface(object_);
  if (!text) return -1;
  GError* error = nullptr;
  int at = atspi_text_get_caret_offset(text, &error);
  drop(error);
  g_object_unref(text);
  return at;
}

std::optional<Box> Element::characterBox(int offset) const {
  if (!object_) return std::nullopt;
  AtspiText* text = atspi_accessible_get_text_iface(object_);
  if (!text) return std::nullopt;
  GError* error = nullptr;
  AtspiRect* rect = atspi_text_get_character_extents(text, offset, ATSPI_COORD_TYPE_SCREEN, &error);
  g_object_unref(text);
  drop(error);
  if (!rect) return std::nullopt;
  Box box{rect->x, rect->y, rect->width, rect->height};
  g_boxed_free(ATSPI_TYPE_RECT, rect);
  if (box.empty()) return std::nullopt;
  return box;
}

// Characters without a box are skipped, and the result is absent only if none has one. A range
// that wraps onto a second line gives one box around both lines.
std::optional<Box> Element::rangeBox(int start, int end) const {
  std::optional<Box> all;
  for (int i = start; i < end; ++i)
    if (auto box = characterBox(i)) all = all ? all->united(*box) : *box;
  return all;
}

bool Element::press() const {
  if (!object_) return false;
  AtspiAction* action = atspi_accessible_get_action_iface(object_);
  if (!action) return false;
  GError* error = nullptr;
  bool done = atspi_action_do_action(action, 0, &error);
  drop(error);
  g_object_unref(action);
  return done;
}

bool accessibilityReady() {
  // The static runs atspi_init once per process and keeps its answer, a failure too. The call
  // gives 1 when the library was already initialised, hence the test for not negative.
  static const bool ready = atspi_init() >= 0;
  return ready;
}

Element applicationOf(pid_t pid) {
  if (!accessibilityReady()) return {};
  Element desktop(atspi_get_desktop(0));
  if (!desktop) return {};
  GError* error = nullptr;
  int count = atspi_accessible_get_child_count(desktop.get(), &error);
  drop(error);
  // A failed count is negative, so the loop is passed over and no application is found.
  for (int i = 0; i < count; ++i) {
    Element app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
    drop(error);
    if (!app) continue;
    guint owner = atspi_accessible_get_process_id(app.get(), &error);
    drop(error);
    if (static_cast<pid_t>(owner) == pid) return app;
  }
  return {};
}

// Tests the root itself before its children. Depth falls by one per level and stops the walk below
// zero, so depth 0 tests the root alone. A child that could not be fetched is an empty Element and
// ends its branch at once.
Element findElement(const Element& root, const std::function<bool(const Element&)>& test, int depth) {
  if (!root || depth < 0) return {};
  if (test(root)) return root;
  GError* error = nullptr;
  int count = atspi_accessible_get_child_count(root.get(), &error);
  drop(error);
  // The cap bounds the bus calls spent on an element with a huge number of children.
  for (int i = 0; i < count && i < 2000; ++i) {
    Element child(atspi_accessible_get_child_at_index(root.get(), i, &error));
    drop(error);
    if (Element found = findElement(child, test, depth - 1)) return found;
  }
  return {};
}

Element findByRole(const Element& root, const std::string& role, const std::string& name) {
  return findElement(
      root, [&](const Element& e) { return e.roleName() == role && (name.empty() || e.name() == name); });
}

// Counts the bytes that start a code point, skipping UTF-8 continuation bytes (10xxxxxx). In "né!"
// the "!" is at byte 3 and gives 2, as é takes two bytes. An offset past the end gives the length
// in characters.
int characterOffset(const std::string& utf8, std::size_t byteOffset) {
  int count = 0;
  for (std::size_t i = 0; i < byteOffset && i < utf8.size(); ++i)
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace tessaly::desktop
