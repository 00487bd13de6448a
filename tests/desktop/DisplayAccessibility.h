#pragma once
// What the accessibility bus tells about another application, read with libatspi in the test
// itself, apart from the application's own backend: its elements by role and name, their text,
// caret and character boxes in screen coordinates. Offsets here count characters (code points),
// as the bus counts them.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

typedef struct _AtspiAccessible AtspiAccessible;

namespace tessaly::desktop {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool empty() const { return width <= 0 || height <= 0; }
  bool contains(int px, int py) const { return px >= x && px < right() && py >= y && py < bottom(); }
  Box united(const Box& other) const;
};
std::string describe(const Box& box);

// A reference to an element, released with the object.
class Element {
 public:
  Element() = default;
  explicit Element(AtspiAccessible* adopted) : object_(adopted) {}
  ~Element();
  Element(const Element& other);
  Element& operator=(const Element& other);
  explicit operator bool() const { return object_ != nullptr; }
  AtspiAccessible* get() const { return object_; }

  std::string roleName() const;
  std::string name() const;
  bool focused() const;
  bool editable() const;
  std::optional<Box> extents() const;

  // Text of the text interface (UTF-8), its caret, and one character's box.
  std::string text() const;
  int caret() const;
  std::optional<Box> characterBox(int offset) const;
  // The boxes of characters [start, end) put together.
  std::optional<Box> rangeBox(int start, int end) const;
  // Pressing the element's first action ("click", "press").
  bool press() const;

 private:
  AtspiAccessible* object_ = nullptr;
};

// Connects this process to the accessibility bus (once).
bool accessibilityReady();
// The application with that process id, when it is on the bus.
Element applicationOf(pid_t pid);
// The first element below `root` (depth first) for which the test holds.
Element findElement(const Element& root, const std::function<bool(const Element&)>& test, int depth = 40);
// The first element of that role (as the bus names it, "text", "password text", "push button"...)
// below root, optionally with that name.
Element findByRole(const Element& root, const std::string& role, const std::string& name = {});

// The character offset of the n-th code point that starts at a UTF-8 byte offset.
int characterOffset(const std::string& utf8, std::size_t byteOffset);

}  // namespace tessaly::desktop
