/*
 * Keeps one record for the whole process: the current mouse cursor and how often one was set.
 * Setting a cursor updates the record first, then notifies the backend of each listed window that
 * has one. That call carries no cursor, so the record must already be right.
 */
#include "platform/appkit/Cursor.h"

#include "platform/appkit/Window.h"
#include "platform/appkit/WindowBackend.h"

namespace platform::appkit {

namespace {
struct CursorState {
  std::shared_ptr<const Cursor> current;
  int sets = 0;
};
CursorState& state() {
  static CursorState s;
  return s;
}
}  // namespace

std::shared_ptr<const Cursor> Cursor::arrow() {
  static auto c = std::make_shared<const Cursor>("default");
  return c;
}
std::shared_ptr<const Cursor> Cursor::iBeam() {
  static auto c = std::make_shared<const Cursor>("text");
  return c;
}
std::shared_ptr<const Cursor> Cursor::pointingHand() {
  static auto c = std::make_shared<const Cursor>("pointer");
  return c;
}
std::shared_ptr<const Cursor> Cursor::crosshair() {
  static auto c = std::make_shared<const Cursor>("crosshair");
  return c;
}

void Cursor::set() const {
  auto& s = state();
  ++s.sets;
  // The shared instances are the only cursors; find ours among them by name.
  for (auto c : {arrow(), iBeam(), pointingHand(), crosshair()})
    if (c->name == name) s.current = c;
  for (auto& w : Window::windows())
    if (auto* b = w->backend()) b->cursorChanged();
}

std::shared_ptr<const Cursor> Cursor::current() {
  auto& s = state();
  // Null means none was set yet, or the record was reset.
  return s.current ? s.current : arrow();
}

int Cursor::setCount() { return state().sets; }

// Backends aren't told of a reset; only set() notifies them.
void Cursor::resetRecord() {
  state().sets = 0;
  state().current.reset();
}

}  // namespace platform::appkit
