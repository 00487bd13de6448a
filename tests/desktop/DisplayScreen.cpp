/*
 * Drives an X display with synthetic input and reads it back as pixels and windows. Screen holds
 * one connection: XTest sends keys, buttons and motion over it, grab() copies the root window into
 * a Screenshot, and windows() walks the window tree. A Screenshot owns its pixels, so searching it
 * does not depend on what the screen shows later. Characters the keyboard lacks are typed through
 * spare keycodes that Screen remaps and clears again when destroyed. The clipboard functions use
 * GTK instead, behind gtkReady(). Without a display, grab() and windows() come back empty and
 * type(), key(), click() and drag() do nothing.
 */
#include "desktop/DisplayScreen.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>

#include "desktop/DisplaySession.h"

namespace tessaly::desktop {

namespace {

// Each channel is compared by itself: a tolerance of 30 around a red of 229 accepts 199 and above,
// provided green and blue fit too.
bool near(Color a, Color b, int tolerance) {
  return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
         std::abs(a.blue - b.blue) <= tolerance;
}

// The number of zero bits below a colour mask: 0xFF0000 gives 16. An empty mask gives 0 instead of
// looping for ever.
int shiftOf(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// The code points of UTF-8 text; a broken sequence counts as U+FFFD.
std::vector<char32_t> codePoints(const std::string& utf8) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    // The lead byte tells the length; 0 stands for a byte that cannot start a sequence. That case,
    // and a sequence cut off by the end of the text, uses up one byte, so decoding resumes at the
    // next one.
    int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > utf8.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask strips the length bits from the lead byte, and each further byte adds six bits: E2
    // 82 AC gives 2, then 130, then 0x20AC.
    char32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

// Printable Latin-1 characters have keysyms equal to their code points; others carry the Unicode
// flag, so U+20AC becomes 0x010020AC. Newline and tab become the keys a person would press for
// them.
unsigned long keysymOf(char32_t cp) {
  if (cp == '\n') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp >= 0x20 && cp <= 0x7E) return cp;
  if (cp >= 0xA0 && cp <= 0xFF) return cp;
  return 0x01000000 | cp;
}

}  // namespace

Color Screenshot::at(int x, int y) const {
  // A point outside the shot gives a default colour, so no index leaves the buffer.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  // Pixels are packed row by row, three bytes each: in a shot 100 wide, pixel 5,2 starts at byte
  // 615.
  std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
  return {rgb_[i], rgb_[i + 1], rgb_[i + 2]};
}

int Screenshot::count(const Box& box, Color color, int tolerance) const {
  int n = 0;
  // The box is clipped to the shot, so a part that hangs off the screen adds nothing.
  for (int y = std::max(0, box.y); y < std::min(height_, box.bottom()); ++y)
    for (int x = std::max(0, box.x); x < std::min(width_, box.right()); ++x)
      if (near(at(x, y), color, tolerance)) ++n;
  return n;
}

std::optional<Box> Screenshot::find(const Box& box, Color color, int tolerance) const {
  std::optional<Box> found;
  for (int y = std::max(0, box.y); y < std::min(height_, box.bottom()); ++y)
    for (int x = std::max(0, box.x); x < std::min(width_, box.right()); ++x)
      if (near(at(x, y), color, tolerance)) {
        Box pixel{x, y, 1, 1};
        // The result spans every matching pixel, so two separate patches come back as one box that
        // includes the gap between them.
        found = found ? found->united(pixel) : pixel;
      }
  return found;
}

std::vector<int> Screenshot::rows(const Box& box, Color color, int tolerance) const {
  std::vector<int> out;
  // Rows are collected from top to bottom, an order lowestButton() relies on when it reads them
  // from the back. One matching pixel is enough for a row.
  for (int y = std::max(0, box.y); y < std::min(height_, box.bottom()); ++y) {
    bool any = false;
    for (int x = std::max(0, box.x); x < std::min(width_, box.right()) && !any; ++x)
      any = near(at(x, y), color, tolerance);
    if (any) out.push_back(y);
  }
  return out;
}

bool Screenshot::save(const std::filesystem::path& png) const {
  if (rgb_.empty()) return false;
  // The pixbuf borrows rgb_ without copying or freeing it, so it must be released before the
  // buffer changes. Rows have no padding, hence the stride of three bytes per pixel.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb_.data(), GDK_COLORSPACE_RGB, FALSE, 8, width_, height_,
                                               width_ * 3, nullptr, nullptr);
  bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

Screen::Screen() : display_(XOpenDisplay(nullptr)) {
  if (!display_) return;
  int event, error, major, minor;
  xtest_ = XTestQueryExtension(display_, &event, &error, &major, &minor);
  // Keys nobody uses, for characters the keyboard has no key for.
  int low = 0, high = 0;
  XDisplayKeycodes(display_, &low, &high);
  int perCode = 0;
  KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(low), high - low + 1, &perCode);
  // Taken from the highest keycode down, at most eight. The map holds perCode symbols for each
  // code, and one symbol at any level is enough to rule the code out.
  for (int code = high; code >= low && borrowed_.size() < 8; --code) {
    bool unused = true;
    for (int k = 0; k < perCode; ++k) unused = unused && map[(code - low) * perCode + k] == NoSymbol;
    if (unused) borrowed_.push_back(static_cast<unsigned>(code));
  }
  if (map) XFree(map);
}

Screen::~Screen() {
  if (!display_) return;
  // The keyboard mapping belongs to the server, so without this the borrowed keys would stay
  // changed for other clients after the connection closes.
  for (unsigned code : borrowed_) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display_, static_cast<int>(code), 2, none, 1);
  }
  XSync(display_, False);
  XCloseDisplay(display_);
}

Screenshot Screen::grab() {
  Screenshot shot;
  if (!display_) return shot;
  Window root = DefaultRootWindow(display_);
  XWindowAttributes attributes;
  XGetWindowAttributes(display_, root, &attributes);
  XImage* image = XGetImage(display_, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  // The size is set only once there is an image, so a failed grab returns an empty shot, which
  // save() refuses.
  if (!image) return shot;
  shot.width_ = attributes.width;
  shot.height_ = attributes.height;
  shot.rgb_.resize(static_cast<std::size_t>(shot.width_) * shot.height_ * 3);
  int rs = shiftOf(image->red_mask), gs = shiftOf(image->green_mask), bs = shiftOf(image->blue_mask);
  unsigned long rm = image->red_mask >> rs, gm = image->green_mask >> gs, bm = image->blue_mask >> bs;
  for (int y = 0; y < shot.height_; ++y)
    for (int x = 0; x < shot.width_; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      std::size_t i = (static_cast<std::size_t>(y) * shot.width_ + x) * 3;
      // Scales a channel of any depth to 0..255: with five bits, 31 becomes 255 and 16 becomes
      // 131. The divisor falls back to 1 for a visual that reports no mask.
      shot.rgb_[i] = static_cast<std::uint8_t>(((p >> rs) & rm) * 255 / (rm ? rm : 1));
      shot.rgb_[i + 1] = static_cast<std::uint8_t>(((p >> gs) & gm) * 255 / (gm ? gm : 1));
      shot.rgb_[i + 2] = static_cast<std::uint8_t>(((p >> bs) & bm) * 255 / (bm ? bm : 1));
    }
  XDestroyImage(image);
  return shot;
}

std::vector<MappedWindow> Screen::windows() {
  std::vector<MappedWindow> out;
  if (!display_) return out;
  Window root = DefaultRootWindow(display_);
  Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
  // Lists a parent before its children and siblings from the bottom of the stack up, down to four
  // levels below the root. A window that is not viewable is skipped along with everything inside
  // it.
  std::function<void(Window, int)> walk = [&](Window parent, int depth) {
    Window rootReturn, parentReturn;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, parent, &rootReturn, &parentReturn, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
      MappedWindow w;
      w.id = children[i];
      int x = 0, y = 0;
      Window child;
      // The attributes give a position relative to the parent, which under a window manager may be
      // a frame, so the origin is translated to root coordinates.
      XTranslateCoordinates(display_, children[i], root, 0, 0, &x, &y, &child);
      w.frame = {x, y, a.width, a.height};
      w.overrideRedirect = a.override_redirect;
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n,
                             &after, &data) == Success &&
          data && n == 1)
        w.pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
      if (data) XFree(data);
      out.push_back(w);
      if (depth < 3) walk(children[i], depth + 1);
    }
    if (children) XFree(children);
  };
  walk(root, 0);
  return out;
}

std::vector<MappedWindow> Screen::windowsOf(pid_t pid) {
  std::vector<MappedWindow> out;
  // The tree is walked afresh on each call, and a window is matched by its own process id
  // property, not by its parent's.
  for (const auto& w : windows())
    if (w.pid == pid) out.push_back(w);
  return out;
}

void Screen::press(unsigned keycode, bool down) {
  XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
}

unsigned Screen::keycodeFor(unsigned long keysym, bool& shift) {
  shift = false;
  KeyCode code = XKeysymToKeycode(display_, keysym);
  if (code != 0) {
    // Only the plain and the shifted level of the first group can be typed here; a symbol found
    // elsewhere on the key goes on to a spare key.
    if (XkbKeycodeToKeysym(display_, code, 0, 0) == keysym) return code;
    if (XkbKeycodeToKeysym(display_, code, 0, 1) == keysym) {
      shift = true;
      return code;
    }
  }
  if (borrowed_.empty()) return 0;
  // The spares are used in turn. With eight of them, the ninth request remaps the first, so a
  // keycode returned earlier may by then stand for another character.
  unsigned spare = borrowed_[nextBorrowed_++ % borrowed_.size()];
  // The same symbol on both levels makes the result independent of Shift.
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(display_, static_cast<int>(spare), 2, syms, 1);
  XSync(display_, False);
  // The clients read the new mapping from the notice that comes before the key.
  pump(0.05);
  return spare;
}

unsigned long Screen::focusedWindow() {
  if (!display_) return 0;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  // Besides a window id this may be None (0) or PointerRoot (1), which X uses for no focus and for
  // focus that follows the pointer.
  return focus;
}

void Screen::type(const std::string& utf8, double secondsPerKey) {
  if (!display_) return;
  KeyCode shiftKey = XKeysymToKeycode(display_, XK_Shift_L);
  for (char32_t cp : codePoints(utf8)) {
    bool shift = false;
    unsigned code = keycodeFor(keysymOf(cp), shift);
    // A character with no key and no spare to borrow is left out, and typing goes on with the
    // next.
    if (code == 0) continue;
    if (shift) press(shiftKey, true);
    press(code, true);
    press(code, false);
    if (shift) press(shiftKey, false);
    // Sent to the server before the wait, so the pause falls between keys and not ahead of a
    // buffered batch.
    XSync(display_, False);
    pump(secondsPerKey);
  }
}

void Screen::key(const std::string& combination) {
  if (!display_) return;
  std::vector<unsigned> codes;
  std::size_t start = 0;
  // Splits at each plus sign: "ctrl+shift+z" gives Control_L, Shift_L and z, pressed in that order
  // and released in reverse. Other names must be X keysym names, so the plus key itself is "plus".
  // An unknown name is dropped and the rest still pressed. Only keycodes are sent, so a capital
  // letter needs "shift" spelled out.
  while (start <= combination.size()) {
    auto plus = combination.find('+', start);
    std::string name =
        combination.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (name == "ctrl") name = "Control_L";
    if (name == "shift") name = "Shift_L";
    if (name == "alt") name = "Alt_L";
    KeySym sym = XStringToKeysym(name.c_str());
    if (sym != NoSymbol) codes.push_back(XKeysymToKeycode(display_, sym));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  for (unsigned c : codes) press(c, true);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) press(*it, false);
  XSync(display_, False);
  pump(0.05);
}

void Screen::moveTo(int x, int y) {
  if (!display_) return;
  // A screen number of -1 means the screen the pointer is already on.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XSync(display_, False);
}

void Screen::click(int x, int y, int button) {
  if (!display_) return;
  moveTo(x, y);
  // Gives the application time to handle the pointer's arrival before the button goes down.
  pump(0.1);
  XTestFakeButtonEvent(display_, static_cast<unsigned>(button), True, CurrentTime);
  XSync(display_, False);
  pump(0.05);
  XTestFakeButtonEvent(display_, static_cast<unsigned>(button), False, CurrentTime);
  XSync(display_, False);
}

void Screen::scroll(int clicks) {
  if (!display_) return;
  // X reports the wheel as buttons, 4 for up and 5 for down, so positive clicks scroll down. They
  // go to whatever is under the pointer, so move it there first.
  unsigned button = clicks > 0 ? 5 : 4;
  for (int i = 0; i < std::abs(clicks); ++i) {
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XSync(display_, False);
    pump(0.03);
  }
}

void Screen::drag(int fromX, int fromY, int toX, int toY, const std::string& holding) {
  if (!display_) return;
  // Takes an X keysym name such as "Shift_L"; the short names that key() accepts are not
  // translated here.
  unsigned held = holding.empty() ? 0 : XKeysymToKeycode(display_, XStringToKeysym(holding.c_str()));
  moveTo(fromX, fromY);
  pump(0.1);
  // The key goes down before the button and comes up after it, so the whole drag happens with it
  // held.
  if (held) press(held, true);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XSync(display_, False);
  pump(0.1);
  constexpr int kSteps = 12;
  for (int i = 1; i <= kSteps; ++i) {
    // Multiplying before dividing makes the last step land exactly on the target: from 0 to 100
    // the first step is 8 and the twelfth 100.
    moveTo(fromX + (toX - fromX) * i / kSteps, fromY + (toY - fromY) * i / kSteps);
    pump(0.03);
  }
  pump(0.1);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
  if (held) press(held, false);
}

void Screen::sync() {
  if (display_) XSync(display_, False);
}

bool gtkReady() {
  static const bool ready = [] {
    // This process reads the desktop; it is not an application on the accessibility bus.
    setenv("NO_AT_BRIDGE", "1", 1);
    bool ok = gtk_init_check(nullptr, nullptr);
    unsetenv("NO_AT_BRIDGE");
    return ok;
  }();
  return ready;
}

void setClipboardText(const std::string& text) {
  if (!gtkReady()) return;
  // This process becomes the clipboard's owner and hands the text over on request, so others can
  // paste it only while its main loop runs.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                         static_cast<int>(text.size()));
}

std::optional<std::string> clipboardText() {
  if (!gtkReady()) return std::nullopt;
  // Runs the main loop until the owner answers, so other GTK events may be handled during the
  // call. Null means there was no text to be had; otherwise the string is ours to free.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (!text) return std::nullopt;
  std::string out = text;
  g_free(text);
  return out;
}

}  // namespace tessaly::desktop
