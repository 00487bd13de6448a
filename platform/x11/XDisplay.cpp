/*
 * Opens X connections whose errors are swallowed, and answers from them which windows are
 * applications' and which process owns one. Every connection openDisplay makes stays in a
 * mutex-guarded list until its deleter has closed it, and the error handler looks there to tell
 * these connections from others. The window queries build on two property readers that turn a
 * failed or mismatched read into an absent value. owningPid joins them: it climbs the ancestry to
 * the first window that looks like an application's, then takes the server's answer or the
 * window's own property.
 */
#include "platform/x11/XDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace platform::x11 {

namespace {

std::mutex gOursMutex;
std::vector<Display*>& ours() {
  static std::vector<Display*> list;
  return list;
}
// The handler that was in place before ours; it gets the errors of displays that are not in the
// list.
XErrorHandler gPrevious = nullptr;

int ignoreOurErrors(Display* display, XErrorEvent* event) {
  {
    // The lock ends with this block, so the other handler's unknown code never runs under the
    // mutex.
    std::lock_guard lock(gOursMutex);
    if (std::find(ours().begin(), ours().end(), display) != ours().end()) return 0;
  }
  // Another connection's (the toolkit's): its own handler decides.
  return gPrevious ? gPrevious(display, event) : 0;
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  if (!display) return;
  // Closed first, delisted after: XCloseDisplay still syncs with the server, and an error arriving
  // then must find the display in the list.
  XCloseDisplay(display);
  std::lock_guard lock(gOursMutex);
  std::erase(ours(), display);
}

DisplayPtr openDisplay() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  std::lock_guard lock(gOursMutex);
  ours().push_back(display);
  // Installed again when the toolkit replaced it, so our connections never end the process.
  XErrorHandler current = XSetErrorHandler(ignoreOurErrors);
  // On a later call our handler is usually still installed; storing it as its own predecessor
  // would make it call itself without end.
  if (current != ignoreOurErrors) gPrevious = current;
  return DisplayPtr(display);
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::optional<std::vector<unsigned long>> longs(Display* display, Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 4-byte units, so 1 << 16 reads at most 65536 items (256 KiB) and leaves out
  // the rest.
  if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual, &format, &count, &after,
                         &data) != Success)
    return std::nullopt;
  std::optional<std::vector<unsigned long>> out;
  if (data && actual == type && format == 32) {
    // Xlib hands out 32-bit items as unsigned long, eight bytes each on 64-bit Linux. An existing
    // but empty property gives an empty vector, not an absent value.
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.emplace(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::optional<std::string> bytes(Display* display, Window window, Atom property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, AnyPropertyType, &actual, &format,
                         &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  if (data && actual != None && format == 8) out.emplace(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return out;
}

std::optional<std::int32_t> windowPid(Display* display, Window window) {
  auto value = longs(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL);
  // Zero is no process, and a value above 2147483647 would turn negative in the cast.
  if (!value || value->empty() || (*value)[0] == 0 || (*value)[0] > 0x7fffffff) return std::nullopt;
  return static_cast<std::int32_t>((*value)[0]);
}

std::optional<WindowClass> windowClass(Display* display, Window window) {
  XClassHint hint{nullptr, nullptr};
  if (!XGetClassHint(display, window, &hint)) return std::nullopt;
  WindowClass out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

namespace {

std::vector<Window> children(Display* display, Window window) {
  Window root = 0, parent = 0, *list = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &list, &count)) return {};
  // Without children the list is null and the count 0, which is a valid empty range.
  std::vector<Window> out(list, list + count);
  if (list) XFree(list);
  return out;
}

bool mapped(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

}  // namespace

std::vector<Window> clientWindows(Display* display) {
  Window root = DefaultRootWindow(display);
  // A list that is present is final, even when empty; the tree is walked only when the root has
  // none.
  if (auto list = longs(display, root, atom(display, "_NET_CLIENT_LIST"), XA_WINDOW))
    return std::vector<Window>(list->begin(), list->end());
  Atom wmState = atom(display, "WM_STATE");
  std::vector<Window> out;
  for (Window top : children(display, root)) {
    if (!mapped(display, top)) continue;
    if (windowClass(display, top) || bytes(display, top, wmState) || windowPid(display, top)) {
      out.push_back(top);
      continue;
    }
    // Nothing marks the child itself as a client, so it may be a frame: look one level down, by
    // class hint alone.
    for (Window inner : children(display, top))
      if (windowClass(display, inner)) out.push_back(inner);
  }
  return out;
}

std::vector<Window> ancestry(Display* display, Window window) {
  std::vector<Window> out;
  Window root = DefaultRootWindow(display);
  // A bound: a tree deeper than this is not one a window manager builds.
  for (int depth = 0; window && window != root && depth < 64; ++depth) {
    // Added before the query, so a window that has just closed still leads the result. The root
    // itself gives an empty result.
    out.push_back(window);
    Window r = 0, parent = 0, *list = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &r, &parent, &list, &count)) break;
    if (list) XFree(list);
    window = parent;
  }
  return out;
}

namespace {

bool hasClientIds(Display* display) {
  static std::mutex mutex;
  static std::vector<std::pair<Display*, bool>> known;
  std::lock_guard lock(mutex);
  for (auto& [d, has] : known)
    if (d == display) return has;
  int event = 0, error = 0, major = 0, minor = 0;
  // Client ids need version 1.2: 1.1 gives false, 1.2 and 2.0 give true.
  bool has = XResQueryExtension(display, &event, &error) && XResQueryVersion(display, &major, &minor) &&
             (major > 1 || (major == 1 && minor >= 2));
  known.emplace_back(display, has);
  return has;
}

}  // namespace

std::optional<std::int32_t> clientPid(Display* display, Window window) {
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return std::nullopt;
  std::optional<std::int32_t> pid;
  for (long i = 0; i < count && !pid; ++i)
    if (values[i].spec.mask & XRES_CLIENT_ID_PID_MASK)
      if (pid_t p = XResGetClientPid(&values[i]); p > 0) pid = static_cast<std::int32_t>(p);
  XResClientIdsDestroy(count, values);
  return pid;
}

std::optional<std::int32_t> owningPid(Display* display, Window window) {
  // The first window with a pid or a class ends the search, whatever comes of it: if the server
  // knows no pid for it, the result is absent and no farther ancestor is tried.
  for (Window w : ancestry(display, window)) {
    auto named = windowPid(display, w);
    if (!named && !windowClass(display, w)) continue;
    // The server's word, where it has one: a sandboxed application's own _NET_WM_PID counts in
    // its namespace, and a client on another machine has no process here at all.
    if (hasClientIds(display)) return clientPid(display, w);
    return named;
  }
  return std::nullopt;
}

}  // namespace platform::x11
