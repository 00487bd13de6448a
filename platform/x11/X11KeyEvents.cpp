/*
 * Types key presses into the focused window through XTest, provided that window belongs to the
 * process the key is meant for. post turns the key and flags into strokes, checks the focus, lifts
 * the modifiers the user holds, types the strokes and presses those modifiers again. One mutex
 * guards the connection across that whole sequence, so two posts cannot mix their strokes; the
 * private helpers use the connection without locking and rely on their caller to hold it.
 */
#include "platform/x11/X11KeyEvents.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/x11/KeyMap.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

namespace {

class X11KeyEvents : public quartz::KeyEventBackend {
 public:
  X11KeyEvents() : display_(openDisplay()) {
    int event = 0, error = 0, major = 0, minor = 0;
    xtest_ = display_ && XTestQueryExtension(display_.get(), &event, &error, &major, &minor);
  }

  bool eventAccess() override { return xtest_; }

  // The pointer query is used for its mask, which also carries the modifier state.
  quartz::CGEventFlags heldModifiers() override {
    std::lock_guard lock(mutex_);
    if (!display_) return 0;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(display_.get(), DefaultRootWindow(display_.get()), &root, &child, &rx, &ry, &wx, &wy,
                  &mask);
    return flagsOfState(mask);
  }

  void post(quartz::pid_t pid, quartz::CGKeyCode key, bool keyDown, quartz::CGEventFlags flags) override {
    // The whole press is typed on the key-down event: the focus check and the modifiers then
    // hold for press and release alike.
    if (!keyDown || !xtest_) return;
    auto strokes = strokesFor(key, flags);
    if (!strokes) return;
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    if (!focusBelongsTo(pid)) return;
    // Read before the first fake release, which would change the very state it reads.
    auto held = heldModifierKeys();
    // A Shift still down would turn a typed "a" into "A".
    for (KeyCode k : held) XTestFakeKeyEvent(d, k, False, CurrentTime);
    for (auto& stroke : *strokes) {
      KeyCode code = XKeysymToKeycode(d, stroke.key);
      // A symbol with no key on the current layout is skipped; the remaining strokes are still
      // typed.
      if (!code) continue;
      std::vector<KeyCode> modifiers;
      for (KeySym m : stroke.modifiers)
        if (KeyCode mc = XKeysymToKeycode(d, m)) modifiers.push_back(mc);
      for (KeyCode m : modifiers) XTestFakeKeyEvent(d, m, True, CurrentTime);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        XTestFakeKeyEvent(d, *it, False, CurrentTime);
    }
    for (KeyCode k : held) XTestFakeKeyEvent(d, k, True, CurrentTime);
    // Waits until the server has processed the whole sequence before the mutex is let go.
    XSync(d, False);
  }

 private:
  DisplayPtr display_;
  bool xtest_ = false;
  std::mutex mutex_;

  bool focusBelongsTo(quartz::pid_t pid) {
    Display* d = display_.get();
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == PointerRoot) {
      // Without a window manager the keyboard follows the pointer: the window under it.
      Window root = DefaultRootWindow(d), child = None, r = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned int mask = 0;
      Window at = root;
      focus = None;
      // Goes down to the innermost window under the pointer; over the bare root focus stays None
      // and the key is refused.
      for (int depth = 0; depth < 64 && XQueryPointer(d, at, &r, &child, &rx, &ry, &wx, &wy, &mask) && child;
           ++depth) {
        focus = child;
        at = child;
      }
    }
    if (focus == None) return false;
    return owningPid(d, focus) == pid;
  }

  // Modifier keys down on the keyboard now (Caps Lock and the other locks stay as they are).
  std::vector<KeyCode> heldModifierKeys() {
    Display* d = display_.get();
    std::vector<KeyCode> out;
    char keys[32];
    XQueryKeymap(d, keys);
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return out;
    // The map has eight rows of max_keypermod codes, with 0 for an unused slot.
    for (int modifier = 0; modifier < 8; ++modifier) {
      if (modifier == LockMapIndex) continue;
      for (int i = 0; i < map->max_keypermod; ++i) {
        KeyCode k = map->modifiermap[modifier * map->max_keypermod + i];
        // The keymap has one bit per key: code 37 is bit 5 of byte 4. A key listed under two
        // modifiers is taken once, so it is released and pressed once.
        if (k && (keys[k / 8] & (1 << (k % 8))) && std::find(out.begin(), out.end(), k) == out.end())
          out.push_back(k);
      }
    }
    XFreeModifiermap(map);
    return out;
  }
};

}  // namespace

std::shared_ptr<quartz::KeyEventBackend> makeX11KeyEvents() { return std::make_shared<X11KeyEvents>(); }

}  // namespace platform::x11
