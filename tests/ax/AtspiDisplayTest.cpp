// The Accessibility layer on the real accessibility bus, against Debian's mousepad under Xvfb:
// reading its text view, its boxes, writing into it, its notifications, a stopped application
// and calls from a second thread.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "every-app/FocusedField.h"
#include "platform/atspi/Bus.h"
#include "platform/atspi/KeptAnswers.h"
#include "platform/atspi/Nodes.h"
#include "platform/atspi/Objects.h"
#include "platform/atspi/ScreenOrigin.h"
#include "platform/ax/AXObserver.h"
#include "platform/ax/Accessibility.h"
#include "platform/ax/Backend.h"
#include "platform/ax/SystemAccessibility.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/Text.h"
#include "support/TempHome.h"

// After everything else: Xlib's macros would clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

using namespace platform::ax;
namespace pf = platform::foundation;

// "wrold" at 6, an emoji (two units) at 12, e with a combining acute at 18.
const std::u16string kText = u"Hello wrold \U0001F600 cafe\u0301\nsecond line\n";

bool waitUntil(const std::function<bool()>& condition, double seconds = 60) {
  return pf::MainLoop::runUntil(condition, seconds);
}

std::optional<Value> get(const AXUIElement& e, std::string_view name) {
  auto r = AXUIElementCopyAttributeValue(e, name);
  if (!r.succeeded()) return std::nullopt;
  return r.value;
}

std::u16string role(const AXUIElement& e) {
  auto v = get(e, "AXRole");
  return v && v->string() ? *v->string() : u"";
}

std::optional<AXUIElement> findRole(const AXUIElement& from, const std::u16string& wanted, int depth = 0) {
  if (depth > 30) return std::nullopt;
  if (role(from) == wanted) return from;
  auto kids = get(from, "AXChildren");
  if (!kids || !kids->array()) return std::nullopt;
  for (auto& k : *kids->array()) {
    if (!k.element()) continue;
    auto r = role(*k.element());
    if (r == u"AXMenuBar" || r == u"AXToolbar") continue;
    if (auto found = findRole(*k.element(), wanted, depth + 1)) return found;
  }
  return std::nullopt;
}

// A session-bus call of the test's own, to ask the accessibility bus what it says itself.
GVariant* busCall(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                  const char* type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr), dest,
                                                path, iface, method, args, G_VARIANT_TYPE(type),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (error) g_error_free(error);
  return reply;
}

// The accessibility bus of this session, started here when no one has started it yet.
class AccessibilityBus : public ::testing::Environment {
 public:
  void SetUp() override {
    GVariant* owner = busCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", g_variant_new("(s)", "org.a11y.Bus"), "(b)");
    gboolean owned = FALSE;
    if (owner) g_variant_get(owner, "(b)", &owned), g_variant_unref(owner);
    if (!owned) {
      gchar* argv[] = {const_cast<gchar*>("/usr/libexec/at-spi-bus-launcher"),
                       const_cast<gchar*>("--launch-immediately"), nullptr};
      // Its children (the bus, the registry) must not hold the test runner's output open.
      ASSERT_TRUE(
          g_spawn_async(nullptr, argv, nullptr,
                        static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                        nullptr, nullptr, &launcher_, nullptr));
    }
    ASSERT_TRUE(waitUntil([] {
      GVariant* address =
          busCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
      if (address) g_variant_unref(address);
      return address != nullptr;
    }));
  }
  void TearDown() override {
    if (launcher_ <= 0) return;
    // The registry the bus started for us lives on the session bus, which outlives this
    // program: it is ended with its bus, by its own id.
    if (auto registry = registryPid()) kill(*registry, SIGTERM);
    kill(launcher_, SIGTERM);
  }

  static std::optional<pid_t> registryPid() {
    GVariant* address =
        busCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
    if (!address) return std::nullopt;
    const char* text = nullptr;
    g_variant_get(address, "(&s)", &text);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        text,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_variant_unref(address);
    if (!bus) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.a11y.atspi.Registry"), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    if (pid == 0 || static_cast<pid_t>(pid) == getpid()) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

 private:
  GPid launcher_ = 0;
};

[[maybe_unused]] auto* const kBus = ::testing::AddGlobalTestEnvironment(new AccessibilityBus);

// The trust check is "assistive technologies are on"; asking turns them on, never the screen
// reader.
TEST(AccessibilityBusTrust, IsTheStatusPropertyAndAskingSetsIt) {
  auto setEnabled = [](bool on) {
    GVariant* r =
        busCall("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on)), "()");
    if (r) g_variant_unref(r);
    return r != nullptr;
  };
  auto property = [](const char* name) {
    GVariant* r = busCall("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.a11y.Status", name), "(v)");
    if (!r) return std::optional<bool>();
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    bool on = g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(r);
    return std::optional<bool>(on);
  };
  useSystemAccessibility();
  ASSERT_TRUE(setEnabled(false));
  EXPECT_FALSE(AXIsProcessTrusted());
  EXPECT_FALSE(AXIsProcessTrustedWithOptions(false));
  EXPECT_EQ(property("IsEnabled"), false);
  EXPECT_TRUE(AXIsProcessTrustedWithOptions(true));
  EXPECT_TRUE(AXIsProcessTrusted());
  EXPECT_EQ(property("IsEnabled"), true);
  EXPECT_EQ(property("ScreenReaderEnabled"), false);
}

class Mousepad : public ::testing::Test {
 protected:
  static inline GPid editor = 0;
  static inline std::optional<AXUIElement> app;
  static inline std::optional<AXUIElement> view;
  static inline tessaly::testing::TempDir* dir = nullptr;

  static void SetUpTestSuite() {
    dir = new tessaly::testing::TempDir();
    useSystemAccessibility();
    ASSERT_TRUE(waitUntil([] { return AXIsProcessTrustedWithOptions(true); }));

    auto file = dir->path() / "note.txt";
    std::ofstream(file) << pf::fromUTF16(kText);
    // mousepad of its own (no hand-over to another instance), with the bridge on.
    g_unsetenv("NO_AT_BRIDGE");
    std::string path = file.string();
    gchar* argv[] = {const_cast<gchar*>("mousepad"), const_cast<gchar*>("--disable-server"),
                     const_cast<gchar*>(path.c_str()), nullptr};
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr,
                              static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                              nullptr, nullptr, &editor, nullptr));
    app = AXUIElementCreateApplication(editor);
    ASSERT_TRUE(waitUntil([] {
      view = findRole(*app, u"AXTextArea");
      if (!view) return false;
      auto v = get(*view, "AXValue");
      return v && v->string() && *v->string() == kText;
    })) << "mousepad's text view never showed the file";
  }

  static void TearDownTestSuite() {
    if (editor > 0) {
      kill(editor, SIGCONT);
      kill(editor, SIGTERM);
      waitpid(editor, nullptr, 0);
    }
    delete dir;
  }

  void SetUp() override {
    ASSERT_TRUE(view);
    ASSERT_EQ(AXUIElementSetAttributeValue(*view, "AXValue", Value(kText)), kAXErrorSuccess);
    ASSERT_TRUE(waitUntil([&] {
      auto v = get(*view, "AXValue");
      return v && v->string() && *v->string() == kText;
    }));
  }

  static void select(CFRange r) {
    ASSERT_EQ(AXUIElementSetAttributeValue(*view, "AXSelectedTextRange", Value(r)), kAXErrorSuccess);
    ASSERT_TRUE(waitUntil([&] {
      auto v = get(*view, "AXSelectedTextRange");
      return v && v->range() && *v->range() == r;
    }));
  }

  // Moves mousepad's window by (dx, dy), as a window manager would.
  static void moveEditorWindow(int dx, int dy) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    for (Window w : editorWindows(d)) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) XMoveWindow(d, w, a.x + dx, a.y + dy);
    }
    XSync(d, False);
    XCloseDisplay(d);
  }

  // The top-level X windows of mousepad.
  static std::vector<Window> editorWindows(Display* d) {
    std::vector<Window> out;
    Atom pidAtom = XInternAtom(d, "_NET_WM_PID", True);
    Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
    unsigned count = 0;
    XQueryTree(d, root, &root, &parent, &kids, &count);
    for (unsigned i = 0; i < count; ++i) {
      Atom type;
      int format;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, kids[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                             &data) == Success &&
          data && n == 1 && static_cast<GPid>(*reinterpret_cast<unsigned long*>(data)) == editor)
        out.push_back(kids[i]);
      if (data) XFree(data);
    }
    if (kids) XFree(kids);
    return out;
  }

  // The X window of mousepad, given the input focus as a window manager would.
  static void focusEditorWindow() {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    for (Window w : editorWindows(d)) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable)
        XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    }
    XSync(d, False);
    XCloseDisplay(d);
  }
};

TEST_F(Mousepad, ReadsTheTextViewAndItsPlace) {
  EXPECT_EQ(role(*view), u"AXTextArea");
  auto n = get(*view, "AXNumberOfCharacters");
  ASSERT_TRUE(n && n->integer());
  EXPECT_EQ(*n->integer(), static_cast<std::int64_t>(kText.size()));
  auto pid = AXUIElementGetPid(*view);
  EXPECT_EQ(pid.error, kAXErrorSuccess);
  EXPECT_EQ(pid.pid, editor);
  auto window = get(*view, "AXWindow");
  ASSERT_TRUE(window && window->element());
  EXPECT_EQ(role(*window->element()), u"AXWindow");
  auto windowParent = get(*window->element(), "AXParent");
  ASSERT_TRUE(windowParent && windowParent->element());
  EXPECT_TRUE(*windowParent->element() == *app);
  EXPECT_EQ(role(*app), u"AXApplication");
  auto title = get(*window->element(), "AXTitle");
  ASSERT_TRUE(title && title->string());
  EXPECT_NE(title->string()->find(u"note.txt"), std::u16string::npos);
  // A short text is all in view.
  auto visible = get(*view, "AXVisibleCharacterRange");
  ASSERT_TRUE(visible && visible->range());
  EXPECT_EQ(*visible->range(), (CFRange{0, static_cast<std::int64_t>(kText.size())}));
  auto windows = get(*app, "AXWindows");
  ASSERT_TRUE(windows && windows->array());
  EXPECT_EQ(windows->array()->size(), 1u);
  EXPECT_EQ(get(*view, "AXEnabled")->boolean(), true);

  // Settable as an editor's text is; markers are not there at all.
  auto settable = AXUIElementIsAttributeSettable(*view, "AXSelectedText");
  EXPECT_EQ(settable.error, kAXErrorSuccess);
  EXPECT_TRUE(settable.settable);
  EXPECT_EQ(AXUIElementCopyAttributeValue(*view, "AXSelectedTextMarkerRange").error,
            kAXErrorAttributeUnsupported);
  EXPECT_EQ(lookupFunction("AXTextMarkerRangeCreate"), nullptr);
  EXPECT_EQ(
      AXUIElementCopyParameterizedAttributeValue(*view, "AXTextMarkerRangeForUIElement", Value(*view)).error,
      kAXErrorParameterizedAttributeUnsupported);
}

TEST_F(Mousepad, OnlyTheShownLinesOfALongTextAreVisible) {
  std::u16string longText;
  for (int i = 0; i < 300; ++i) longText += u"line \U0001F600 of a long text\n";
  ASSERT_EQ(AXUIElementSetAttributeValue(*view, "AXValue", Value(longText)), kAXErrorSuccess);
  select({0, 0});
  ASSERT_TRUE(waitUntil([&] {
    auto v = get(*view, "AXVisibleCharacterRange");
    return v && v->range() && v->range()->length > 0 &&
           v->range()->length < static_cast<std::int64_t>(longText.size());
  }));
  auto v = *get(*view, "AXVisibleCharacterRange")->range();
  EXPECT_EQ(v.location, 0);
  // Whole lines, counted in UTF-16 units (each line is 23 units, 22 characters).
  EXPECT_EQ(v.length % 23, 0) << v.length;
  EXPECT_GT(v.length, 23);
}

TEST_F(Mousepad, BoxesOfRangesAreWhereTheApplicationDrawsThem) {
  auto pos = get(*view, "AXPosition");
  auto size = get(*view, "AXSize");
  ASSERT_TRUE(pos && pos->point() && size && size->size());
  CGRect frame{*pos->point(), *size->size()};
  // "wrold", then the emoji, then e with its mark: each in UTF-16 units.
  for (CFRange r : {CFRange{6, 5}, CFRange{12, 2}, CFRange{18, 2}}) {
    auto box = AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(r));
    ASSERT_EQ(box.error, kAXErrorSuccess) << r.location;
    auto b = box.value->rect();
    ASSERT_TRUE(b);
    EXPECT_GT(b->width(), 0);
    EXPECT_GT(b->height(), 0);
    EXPECT_GE(b->minX(), frame.minX() - 1);
    EXPECT_LE(b->maxX(), frame.maxX() + 1);
    EXPECT_GE(b->minY(), frame.minY() - 1);
    EXPECT_LE(b->maxY(), frame.maxY() + 1);
    EXPECT_GE(b->minX(), 0);
    EXPECT_LE(b->maxY(), 900);
  }
  // The box of "wrold" against the application's own answer for characters 6 to 11.
  auto box = AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(CFRange{6, 5}));
  auto emoji = AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(CFRange{12, 2}));
  auto after = AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(CFRange{14, 1}));
  ASSERT_TRUE(box.value && emoji.value && after.value);
  // Boxes follow each other along the line: the emoji lies right of "wrold", the space after it
  // right of the emoji (a unit offset taken as a character offset would land elsewhere).
  EXPECT_GT(emoji.value->rect()->minX(), box.value->rect()->maxX() - 1);
  EXPECT_GE(after.value->rect()->minX(), emoji.value->rect()->maxX() - 1);
  EXPECT_NEAR(emoji.value->rect()->minY(), box.value->rect()->minY(), 4);
  // A caret gives a box 0 wide on the second line, below the first.
  auto caret = AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(CFRange{21, 0}));
  ASSERT_EQ(caret.error, kAXErrorSuccess);
  EXPECT_EQ(caret.value->rect()->width(), 0);
  EXPECT_GT(caret.value->rect()->minY(), box.value->rect()->minY());
  // Out of the text: an illegal argument, not a box.
  EXPECT_EQ(
      AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(CFRange{30, 20})).error,
      kAXErrorIllegalArgument);
}

TEST_F(Mousepad, BoxesMatchTheBusOwnExtents) {
  // The application's own extents for "wrold" (characters 6 to 11), moved by the first
  // screen's origin, are the box the layer gives.
  auto mine = AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(CFRange{6, 5}));
  ASSERT_EQ(mine.error, kAXErrorSuccess);
  GError* error = nullptr;
  GVariant* address = busCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
  ASSERT_NE(address, nullptr);
  const char* a = nullptr;
  g_variant_get(address, "(&s)", &a);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      a,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(bus, nullptr);
  // Find the text object by walking the application's objects (its name comes from the registry).
  GVariant* apps = g_dbus_connection_call_sync(
      bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
      "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  ASSERT_NE(apps, nullptr);
  std::function<std::optional<std::pair<std::string, std::string>>(const std::string&, const std::string&,
                                                                   int)>
      find = [&](const std::string& name, const std::string& path,
                 int depth) -> std::optional<std::pair<std::string, std::string>> {
    if (depth > 30) return std::nullopt;
    GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.a11y.atspi.Accessible",
                                              "GetRole", nullptr, G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!r) return std::nullopt;
    guint32 role = 0;
    g_variant_get(r, "(u)", &role);
    g_variant_unref(r);
    if (role == 61) return std::make_pair(name, path);
    if (role == 34 || role == 63) return std::nullopt;
    GVariant* k = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.a11y.atspi.Accessible",
                                              "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"),
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!k) return std::nullopt;
    GVariantIter* it = nullptr;
    g_variant_get(k, "(a(so))", &it);
    const char *kb = nullptr, *kp = nullptr;
    std::optional<std::pair<std::string, std::string>> found;
    while (!found && g_variant_iter_next(it, "(&s&o)", &kb, &kp)) found = find(kb, kp, depth + 1);
    g_variant_iter_free(it);
    g_variant_unref(k);
    return found;
  };
  std::optional<std::pair<std::string, std::string>> text;
  GVariantIter* it = nullptr;
  g_variant_get(apps, "(a(so))", &it);
  const char *ab = nullptr, *ap = nullptr;
  while (g_variant_iter_next(it, "(&s&o)", &ab, &ap)) {
    GVariant* pid = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", ab), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    guint32 p = 0;
    if (pid) g_variant_get(pid, "(u)", &p), g_variant_unref(pid);
    if (static_cast<GPid>(p) == editor) text = find(ab, ap, 0);
  }
  g_variant_iter_free(it);
  g_variant_unref(apps);
  ASSERT_TRUE(text);
  GVariant* ext =
      g_dbus_connection_call_sync(bus, text->first.c_str(), text->second.c_str(), "org.a11y.atspi.Text",
                                  "GetRangeExtents", g_variant_new("(iiu)", 6, 11, 0u),
                                  G_VARIANT_TYPE("(iiii)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  ASSERT_NE(ext, nullptr);
  gint32 x, y, w, h;
  g_variant_get(ext, "(iiii)", &x, &y, &w, &h);
  g_variant_unref(ext);
  auto origin = platform::atspi::primaryOrigin();
  auto b = *mine.value->rect();
  EXPECT_EQ(b.minX(), x - origin.x);
  EXPECT_EQ(b.minY(), y - origin.y);
  EXPECT_EQ(b.width(), w);
  EXPECT_EQ(b.height(), h);
  g_object_unref(bus);
  g_variant_unref(address);
}

// A first screen that does not start at the root window's origin: Accessibility coordinates
// start at its top left, so every box moves by its origin.
TEST_F(Mousepad, BoxesStartAtTheFirstScreensOrigin) {
  auto before = AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(CFRange{6, 5}));
  auto position = get(*view, "AXPosition");
  ASSERT_TRUE(before.value && position && position->point());
  {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XRRMonitorInfo* monitor = XRRAllocateMonitor(d, 0);
    monitor->name = XInternAtom(d, "TESSALY-TEST", False);
    monitor->primary = True;
    monitor->x = 100;
    monitor->y = 50;
    monitor->width = 1000;
    monitor->height = 700;
    monitor->mwidth = 264;
    monitor->mheight = 185;
    XRRSetMonitor(d, DefaultRootWindow(d), monitor);
    XSync(d, False);
    // Taken away again however the test ends, so no later test sees the moved screen.
    struct Restore {
      Display* d;
      XRRMonitorInfo* m;
      ~Restore() {
        XRRDeleteMonitor(d, DefaultRootWindow(d), m->name);
        XSync(d, False);
        XRRFreeMonitors(m);
        XCloseDisplay(d);
      }
    } restore{d, monitor};
    // The origin is read again within a second or so.
    EXPECT_TRUE(waitUntil([&] {
      auto moved = get(*view, "AXPosition");
      return moved && moved->point() && moved->point()->x == position->point()->x - 100 &&
             moved->point()->y == position->point()->y - 50;
    }));
    auto after = AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(CFRange{6, 5}));
    ASSERT_TRUE(after.value);
    EXPECT_EQ(after.value->rect()->minX(), before.value->rect()->minX() - 100);
    EXPECT_EQ(after.value->rect()->minY(), before.value->rect()->minY() - 50);
    // And the element at a point of the moved space is the same.
    auto hit = AXUIElementCopyElementAtPosition(*app, static_cast<float>(after.value->rect()->midX()),
                                                static_cast<float>(after.value->rect()->midY()));
    EXPECT_EQ(hit.error, kAXErrorSuccess);
    if (hit.element) EXPECT_TRUE(*hit.element == *view);
  }
  // Back where it was before the next test reads a box.
  EXPECT_TRUE(waitUntil([&] {
    auto back = get(*view, "AXPosition");
    return back && back->point() && *back->point() == *position->point();
  }));
}

TEST_F(Mousepad, SelectionCountsUTF16UnitsAcrossEmojiAndCombiningMarks) {
  struct Case {
    CFRange range;
    std::u16string text;
  } cases[] = {
      {{6, 5}, u"wrold"},     {{12, 2}, u"\U0001F600"}, {{15, 5}, u"cafe\u0301"},
      {{20, 7}, u"\nsecond"}, {{14, 0}, u""},
  };
  for (auto& c : cases) {
    select(c.range);
    auto text = get(*view, "AXSelectedText");
    ASSERT_TRUE(text && text->string());
    EXPECT_EQ(*text->string(), c.text) << c.range.location;
    auto s = AXUIElementCopyParameterizedAttributeValue(*view, "AXStringForRange", Value(c.range));
    ASSERT_EQ(s.error, kAXErrorSuccess);
    EXPECT_EQ(*s.value->string(), c.text);
  }
  // A range that ends inside the emoji's pair takes the whole emoji.
  ASSERT_EQ(AXUIElementSetAttributeValue(*view, "AXSelectedTextRange", Value(CFRange{12, 1})),
            kAXErrorSuccess);
  ASSERT_TRUE(waitUntil([&] {
    auto v = get(*view, "AXSelectedTextRange");
    return v && v->range() && *v->range() == CFRange{12, 2};
  }));
}

TEST_F(Mousepad, LinesByIndexAndIndexByLine) {
  auto line = AXUIElementCopyParameterizedAttributeValue(*view, "AXLineForIndex", Value(23));
  ASSERT_EQ(line.error, kAXErrorSuccess);
  EXPECT_EQ(line.value->integer(), 1);
  auto first = AXUIElementCopyParameterizedAttributeValue(*view, "AXLineForIndex", Value(13));
  EXPECT_EQ(first.value->integer(), 0);
  auto range = AXUIElementCopyParameterizedAttributeValue(*view, "AXRangeForLine", Value(1));
  ASSERT_EQ(range.error, kAXErrorSuccess);
  EXPECT_EQ(range.value->range()->location, 21);
  auto zero = AXUIElementCopyParameterizedAttributeValue(*view, "AXRangeForLine", Value(0));
  EXPECT_EQ(zero.value->range()->location, 0);
  EXPECT_EQ(zero.value->range()->length, 21);
  EXPECT_EQ(AXUIElementCopyParameterizedAttributeValue(*view, "AXRangeForLine", Value(40)).error,
            kAXErrorIllegalArgument);
}

// A line and its range deep in a long text: from the text and one line query, never a call per
// line of the document.
TEST_F(Mousepad, LineQueriesOfALongTextMakeNoCallPerLine) {
  std::u16string longText;
  std::int64_t lineStart = 0;
  for (int i = 0; i < 1500; ++i) {
    if (i == 1400) lineStart = static_cast<std::int64_t>(longText.size());
    longText += u"line " + pf::toUTF16(std::to_string(i)) + u" of a long text\n";
  }
  ASSERT_EQ(AXUIElementSetAttributeValue(*view, "AXValue", Value(longText)), kAXErrorSuccess);
  ASSERT_TRUE(waitUntil([&] {
    auto v = get(*view, "AXValue");
    return v && v->string() && *v->string() == longText;
  }));
  auto before = platform::atspi::callsSentHere();
  auto line = AXUIElementCopyParameterizedAttributeValue(*view, "AXLineForIndex", Value(lineStart + 3));
  ASSERT_EQ(line.error, kAXErrorSuccess);
  EXPECT_EQ(line.value->integer(), 1400);
  auto range = AXUIElementCopyParameterizedAttributeValue(*view, "AXRangeForLine", Value(1400));
  ASSERT_EQ(range.error, kAXErrorSuccess);
  EXPECT_EQ(*range.value->range(), (CFRange{lineStart, 25}));  // "line 1400 of a long text\n"
  auto last = AXUIElementCopyParameterizedAttributeValue(*view, "AXLineForIndex",
                                                         Value(static_cast<std::int64_t>(longText.size())));
  ASSERT_EQ(last.error, kAXErrorSuccess);
  EXPECT_EQ(last.value->integer(), 1500) << "the empty line after the last line break";
  EXPECT_TRUE(
      AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(CFRange{lineStart, 4}))
          .succeeded());
  // A few reads of the text and line queries at most; a walk over the lines would be 1,500.
  EXPECT_LE(platform::atspi::callsSentHere() - before, 16u);
}

// An edit lays out its text anew from the start of its own line: the lines wholly before that
// stay as the editor reported them and are not asked again, the edited line and those after it
// are.
TEST_F(Mousepad, LinesBeforeAnEditAreNotAskedAgain) {
  auto created =
      AXObserverCreate(editor, [](const AXObserverRef&, const AXUIElement&, const std::string&, void*) {});
  ASSERT_EQ(created.error, kAXErrorSuccess);
  ASSERT_EQ(AXObserverAddNotification(created.observer, *app, "AXValueChanged", nullptr), kAXErrorSuccess);
  AXObserverAddRunLoopSource(created.observer);
  std::u16string longText;
  std::vector<std::int64_t> starts;
  for (int i = 0; i < 300; ++i) {
    starts.push_back(static_cast<std::int64_t>(longText.size()));
    longText += u"line " + pf::toUTF16(std::to_string(i)) + u" of a long text\n";
  }
  auto lineCost = [&](int line) {
    auto before = platform::atspi::callsSentHere();
    auto r = AXUIElementCopyParameterizedAttributeValue(*view, "AXLineForIndex", Value(starts[line] + 2));
    EXPECT_EQ(r.error, kAXErrorSuccess);
    EXPECT_EQ(r.value ? r.value->integer() : std::nullopt, line);
    return platform::atspi::callsSentHere() - before;
  };
  // Until the editor has been heard, the text is not kept and every query reads it again.
  ASSERT_TRUE(waitUntil([&] {
    AXUIElementSetAttributeValue(*view, "AXValue", Value(longText));
    pf::MainLoop::runUntil([] { return false; }, 0.3);
    lineCost(10);
    return lineCost(10) == 0;
  })) << "a line asked twice cost calls twice";
  lineCost(250);
  // Someone else inserts a word into line 200.
  platform::atspi::Call call(5.0, platform::atspi::Asking::other);
  auto node = platform::atspi::nodeFor(*view, call);
  ASSERT_TRUE(node);
  ASSERT_TRUE(call.method(node->bus, node->path, platform::atspi::kEditableText, "InsertText",
                          g_variant_new("(isi)", static_cast<gint32>(starts[200] + 5), "long ", 5), "(b)"));
  std::u16string edited = longText;
  edited.insert(static_cast<std::size_t>(starts[200] + 5), u"long ");
  ASSERT_TRUE(waitUntil([&] {
    pf::MainLoop::runUntil([] { return false; }, 0.05);
    auto v = get(*view, "AXValue");
    return v && v->string() && *v->string() == edited && AXUIElementTextSerial(*view).has_value();
  })) << "the edit never showed";
  EXPECT_EQ(lineCost(10), 0u) << "a line before the edit was asked again";
  for (auto& s : starts) s += s > starts[200] ? 5 : 0;
  EXPECT_GT(lineCost(250), 0u) << "a line after the edit was answered from before it";
  auto range = AXUIElementCopyParameterizedAttributeValue(*view, "AXRangeForLine", Value(200));
  ASSERT_EQ(range.error, kAXErrorSuccess);
  EXPECT_EQ(*range.value->range(), (CFRange{starts[200], 29}));  // "line long 200 of a long text\n"
  AXObserverRemoveRunLoopSource(created.observer);
}

// Once the editor has been heard announcing a change of its text, its text is read once and kept
// until it announces the next: a change made past this process shows at the next read.
TEST_F(Mousepad, TextIsKeptUntilTheApplicationSaysItChanged) {
  auto created =
      AXObserverCreate(editor, [](const AXObserverRef&, const AXUIElement&, const std::string&, void*) {});
  ASSERT_EQ(created.error, kAXErrorSuccess);
  ASSERT_EQ(AXObserverAddNotification(created.observer, *app, "AXValueChanged", nullptr), kAXErrorSuccess);
  AXObserverAddRunLoopSource(created.observer);
  auto readCost = [&] {
    auto before = platform::atspi::callsSentHere();
    auto v = get(*view, "AXValue");
    EXPECT_TRUE(v && v->string() && *v->string() == kText);
    return platform::atspi::callsSentHere() - before;
  };
  ASSERT_TRUE(waitUntil([&] {
    // Applications learn that events are wanted a moment after the registry hears it.
    AXUIElementSetAttributeValue(*view, "AXValue", Value(kText));
    pf::MainLoop::runUntil([] { return false; }, 0.3);
    readCost();
    return readCost() == 0;
  })) << "an unchanged text was read again and again";
  // The kept text's serial stands while nothing changes, so a reader can skip the copy.
  auto serial = AXUIElementTextSerial(*view);
  ASSERT_TRUE(serial) << "a kept, current text has a serial";
  readCost();
  EXPECT_EQ(AXUIElementTextSerial(*view), serial);

  platform::atspi::Call call(5.0, platform::atspi::Asking::other);
  auto node = platform::atspi::nodeFor(*view, call);
  ASSERT_TRUE(node);
  ASSERT_TRUE(call.method(node->bus, node->path, platform::atspi::kEditableText, "InsertText",
                          g_variant_new("(isi)", 0, "Oh ", 3), "(b)"));
  // The application's word that its text changed ends the serial before anyone reads again.
  EXPECT_TRUE(waitUntil([&] {
    pf::MainLoop::runUntil([] { return false; }, 0.05);
    return AXUIElementTextSerial(*view) != serial;
  })) << "the change left the serial standing";
  EXPECT_TRUE(waitUntil([&] {
    auto v = get(*view, "AXValue");
    return v && v->string() && *v->string() == u"Oh " + kText;
  })) << "the kept text outlived the change";
  EXPECT_NE(AXUIElementTextSerial(*view), serial) << "a changed text kept its old serial";
  AXObserverRemoveRunLoopSource(created.observer);
}

// Within one stretch of the main loop's work an answer is asked once: the same question again
// costs no call. What this process writes, a sleep (someone else may write meanwhile) and the
// next turn of the loop each make the next answer a fresh one.
TEST_F(Mousepad, AnswersAreAskedOnceAStretchAndAfreshAfterAWriteASleepOrATurn) {
  auto cost = [](const std::function<void()>& ask) {
    auto before = platform::atspi::callsSentHere();
    ask();
    return platform::atspi::callsSentHere() - before;
  };
  auto selection = [] {
    auto v = get(*view, "AXSelectedTextRange");
    return v && v->range() ? *v->range() : CFRange{-1, -1};
  };
  auto parentRoles = [] {
    std::vector<std::u16string> roles;
    auto at = get(*view, "AXParent");
    for (int k = 0; k < 12 && at && at->element(); ++k) {
      roles.push_back(role(*at->element()));
      at = get(*at->element(), "AXParent");
    }
    return roles;
  };
  select({2, 0});
  struct Seen {
    std::uint64_t again = 1, walkAgain = 1, nextTurn = 0;
    CFRange afterWrite{-1, -1}, afterSleep{-1, -1};
    bool boundsAgainFree = false;
  } seen;
  bool done = false;
  pf::mainAsync([&] {
    cost(selection);
    seen.again = cost(selection);
    std::vector<std::u16string> first, second;
    cost([&] { first = parentRoles(); });
    seen.walkAgain = cost([&] { second = parentRoles(); });
    EXPECT_EQ(first, second);
    auto box = [] {
      AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(CFRange{1, 3}));
    };
    cost(box);
    seen.boundsAgainFree = cost(box) == 0;
    // This process's own write shows at once.
    AXUIElementSetAttributeValue(*view, "AXSelectedTextRange", Value(CFRange{4, 0}));
    seen.afterWrite = selection();
    // Someone else moves the caret; after a sleep the answer is the application's new one.
    platform::atspi::Call call(5.0, platform::atspi::Asking::other);
    auto node = platform::atspi::nodeFor(*view, call);
    ASSERT_TRUE(node);
    ASSERT_TRUE(call.method(node->bus, node->path, platform::atspi::kText, "SetCaretOffset",
                            g_variant_new("(i)", 7), "(b)"));
    pf::realClock()->sleep(0.2);
    seen.afterSleep = selection();
    pf::mainAsync([&] {
      seen.nextTurn = cost(selection);
      done = true;
    });
  });
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return done; }, 30));
  EXPECT_EQ(seen.again, 0u) << "the same question in one stretch was asked again";
  EXPECT_EQ(seen.walkAgain, 0u) << "a second walk up to the window asked again";
  EXPECT_TRUE(seen.boundsAgainFree) << "the same range's box was asked again";
  EXPECT_EQ(seen.afterWrite, (CFRange{4, 0})) << "this process's write was answered from before it";
  EXPECT_EQ(seen.afterSleep, (CFRange{7, 0})) << "an answer outlived a sleep";
  EXPECT_GT(seen.nextTurn, 0u) << "an answer outlived the turn of the loop";
}

// Boxes and lines a draw is about to ask for one by one are asked for all at once: the questions
// that follow cost no call, and their answers are those asked one by one.
TEST_F(Mousepad, PreparedBoxesAndLinesAreAnsweredAsOneByOne) {
  std::u16string longText;
  for (int i = 0; i < 200; ++i) longText += u"line " + pf::toUTF16(std::to_string(i)) + u" of a long text\n";
  ASSERT_EQ(AXUIElementSetAttributeValue(*view, "AXValue", Value(longText)), kAXErrorSuccess);
  ASSERT_TRUE(waitUntil([&] {
    auto v = get(*view, "AXValue");
    return v && v->string() && *v->string() == longText;
  }));
  std::vector<Value> ranges, offsets;
  for (int k = 0; k < 12; ++k) {
    ranges.emplace_back(CFRange{k * 250 + 5, 3});
    offsets.emplace_back(k * 250 + 7);
  }
  auto ask = [&](const char* name, const std::vector<Value>& asked) {
    std::vector<AXResult> out;
    for (const auto& p : asked) out.push_back(AXUIElementCopyParameterizedAttributeValue(*view, name, p));
    return out;
  };
  auto same = [](const std::vector<AXResult>& a, const std::vector<AXResult>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].error != b[i].error || a[i].value.has_value() != b[i].value.has_value())
        return false;
      else if (a[i].value &&
               (a[i].value->rect() != b[i].value->rect() || a[i].value->integer() != b[i].value->integer()))
        return false;
    return true;
  };
  std::vector<AXResult> preparedBoxes, preparedLines, oneByOneBoxes, oneByOneLines;
  std::uint64_t prepareCost = 0, askCost = 1;
  bool done = false;
  pf::mainAsync([&] {
    auto before = platform::atspi::callsSentHere();
    AXUIElementPrepareParameterized(*view, "AXLineForIndex", offsets);
    AXUIElementPrepareParameterized(*view, "AXBoundsForRange", ranges);
    prepareCost = platform::atspi::callsSentHere() - before;
    before = platform::atspi::callsSentHere();
    preparedLines = ask("AXLineForIndex", offsets);
    preparedBoxes = ask("AXBoundsForRange", ranges);
    askCost = platform::atspi::callsSentHere() - before;
    // Another stretch: asked one by one.
    pf::mainAsync([&] {
      oneByOneLines = ask("AXLineForIndex", offsets);
      oneByOneBoxes = ask("AXBoundsForRange", ranges);
      done = true;
    });
  });
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return done; }, 30));
  EXPECT_GE(prepareCost, 12u) << "the boxes were not asked for";
  EXPECT_EQ(askCost, 0u) << "prepared answers were asked again";
  EXPECT_TRUE(same(preparedLines, oneByOneLines));
  EXPECT_TRUE(same(preparedBoxes, oneByOneBoxes));
  ASSERT_TRUE(preparedBoxes[3].succeeded());
  EXPECT_GT(preparedBoxes[3].value->rect()->height(), 0);
}

TEST_F(Mousepad, AttributedTextCarriesTheFont) {
  // From just before the emoji to the end of "cafe" and its mark: runs in UTF-16 units.
  auto r =
      AXUIElementCopyParameterizedAttributeValue(*view, "AXAttributedStringForRange", Value(CFRange{11, 9}));
  ASSERT_EQ(r.error, kAXErrorSuccess);
  auto* a = r.value->attributedString();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->string, u" \U0001F600 cafe\u0301");
  ASSERT_FALSE(a->runs.empty());
  std::int64_t next = 0;
  for (auto& run : a->runs) {
    EXPECT_EQ(run.range.location, next);
    next = run.range.location + run.range.length;
  }
  EXPECT_EQ(next, 9);
  const Value* font = nullptr;
  for (auto& [k, v] : a->runs.front().attributes)
    if (k == "AXFont") font = &v;
  ASSERT_NE(font, nullptr);
  auto* family = font->find("AXFontFamily");
  ASSERT_TRUE(family && family->string());
  EXPECT_FALSE(family->string()->empty());
  auto* size = font->find("AXFontSize");
  ASSERT_TRUE(size && size->number());
  EXPECT_GT(*size->number(), 0);
}

TEST_F(Mousepad, WritesThroughTheSelectedTextAndTheValue) {
  // Replace "wrold" by "world": the selection's text is set, the caret ends after it.
  select({6, 5});
  ASSERT_EQ(AXUIElementSetAttributeValue(*view, "AXSelectedText", Value(u"world")), kAXErrorSuccess);
  std::u16string fixed = kText;
  fixed.replace(6, 5, u"world");
  ASSERT_TRUE(waitUntil([&] {
    auto v = get(*view, "AXValue");
    return v && v->string() && *v->string() == fixed;
  }));
  auto caret = get(*view, "AXSelectedTextRange");
  ASSERT_TRUE(caret && caret->range());
  EXPECT_EQ(*caret->range(), (CFRange{11, 0}));
  // An insertion after the emoji, at a UTF-16 offset past the pair.
  select({14, 0});
  ASSERT_EQ(AXUIElementSetAttributeValue(*view, "AXSelectedText", Value(u"\U0001F44D")), kAXErrorSuccess);
  fixed.insert(14, u"\U0001F44D");
  ASSERT_TRUE(waitUntil([&] {
    auto v = get(*view, "AXValue");
    return v && v->string() && *v->string() == fixed;
  }));
  // The whole value.
  ASSERT_EQ(AXUIElementSetAttributeValue(*view, "AXValue", Value(u"short")), kAXErrorSuccess);
  ASSERT_TRUE(waitUntil([&] {
    auto v = get(*view, "AXValue");
    return v && v->string() && *v->string() == u"short";
  }));
  EXPECT_EQ(AXUIElementSetAttributeValue(*view, "AXSelectedText", Value(42)), kAXErrorIllegalArgument);
}

TEST_F(Mousepad, NotificationsArriveOnTheMainLoop) {
  std::vector<std::string> heard;
  std::atomic<bool> offMain{false};
  auto mainThread = std::this_thread::get_id();
  auto created = AXObserverCreate(
      editor, [&](const AXObserverRef&, const AXUIElement& on, const std::string& name, void*) {
        if (std::this_thread::get_id() != mainThread) offMain = true;
        if (on == *view) heard.push_back(name);
      });
  ASSERT_EQ(created.error, kAXErrorSuccess);
  for (auto name : {"AXValueChanged", "AXSelectedTextChanged"})
    ASSERT_EQ(AXObserverAddNotification(created.observer, *app, name, nullptr), kAXErrorSuccess);
  EXPECT_EQ(AXObserverAddNotification(created.observer, *app, "AXValueChanged", nullptr),
            kAXErrorNotificationAlreadyRegistered);
  EXPECT_EQ(AXObserverAddNotification(created.observer, *app, "AXNoSuchThing", nullptr),
            kAXErrorNotificationUnsupported);
  AXObserverAddRunLoopSource(created.observer);
  // Applications learn that events are wanted a moment after the registry hears it.
  auto has = [&](const char* n) { return std::find(heard.begin(), heard.end(), n) != heard.end(); };
  ASSERT_TRUE(waitUntil([&] {
    static int turn = 0;
    CFRange r{++turn % 5, 1};
    AXUIElementSetAttributeValue(*view, "AXSelectedTextRange", Value(r));
    pf::MainLoop::runUntil([] { return false; }, 0.2);
    return has("AXSelectedTextChanged");
  }));
  select({0, 0});
  ASSERT_EQ(AXUIElementSetAttributeValue(*view, "AXSelectedText", Value(u"Oh, ")), kAXErrorSuccess);
  EXPECT_TRUE(waitUntil([&] { return has("AXValueChanged"); }));
  EXPECT_FALSE(offMain);
  // Without the run-loop source nothing is delivered.
  AXObserverRemoveRunLoopSource(created.observer);
  heard.clear();
  ASSERT_EQ(AXUIElementSetAttributeValue(*view, "AXSelectedText", Value(u"!")), kAXErrorSuccess);
  pf::MainLoop::runUntil([] { return false; }, 1.0);
  EXPECT_TRUE(heard.empty());
}

TEST_F(Mousepad, FocusAndElementAtAPoint) {
  std::vector<std::int32_t> activated;
  setWindowActivationListener([&](std::int32_t pid) { activated.push_back(pid); });
  std::vector<std::string> heard;
  auto created = AXObserverCreate(editor, [&](const AXObserverRef&, const AXUIElement&,
                                              const std::string& name, void*) { heard.push_back(name); });
  ASSERT_EQ(created.error, kAXErrorSuccess);
  for (auto name : {"AXFocusedUIElementChanged", "AXFocusedWindowChanged"})
    ASSERT_EQ(AXObserverAddNotification(created.observer, *app, name, nullptr), kAXErrorSuccess);
  AXObserverAddRunLoopSource(created.observer);
  pf::MainLoop::runUntil([] { return false; }, 1.0);
  focusEditorWindow();
  // The window's activation names mousepad, as a window manager would.
  EXPECT_TRUE(
      waitUntil([&] { return std::find(activated.begin(), activated.end(), editor) != activated.end(); }));
  EXPECT_TRUE(waitUntil([&] {
    return std::find(heard.begin(), heard.end(), "AXFocusedWindowChanged") != heard.end() &&
           std::find(heard.begin(), heard.end(), "AXFocusedUIElementChanged") != heard.end();
  }));
  setWindowActivationListener(nullptr);
  AXUIElement systemWide = AXUIElementCreateSystemWide();
  ASSERT_TRUE(waitUntil([&] {
    auto f = get(*app, "AXFocusedUIElement");
    return f && f->element() && *f->element() == *view;
  })) << "the text view never had the focus";
  auto global = get(systemWide, "AXFocusedUIElement");
  ASSERT_TRUE(global && global->element());
  EXPECT_TRUE(*global->element() == *view);
  auto front = get(systemWide, "AXFocusedApplication");
  ASSERT_TRUE(front && front->element());
  EXPECT_TRUE(*front->element() == *app);
  EXPECT_EQ(get(*view, "AXFocused")->boolean(), true);

  auto box = AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(CFRange{6, 5}));
  ASSERT_TRUE(box.value);
  auto mid = CGPoint{box.value->rect()->midX(), box.value->rect()->midY()};
  for (auto& asked : {*app, systemWide}) {
    auto hit = AXUIElementCopyElementAtPosition(asked, static_cast<float>(mid.x), static_cast<float>(mid.y));
    ASSERT_EQ(hit.error, kAXErrorSuccess);
    EXPECT_TRUE(*hit.element == *view) << pf::fromUTF16(role(*hit.element));
  }
  EXPECT_EQ(AXUIElementCopyElementAtPosition(*app, -500, -500).error, kAXErrorNoValue);
}

// Where the editor's objects stand, and which one has the focus, is asked once while nothing
// changes: an event of the editor, this process's own write, a character's box that moved (a
// window move sends no event) and a second with no box measured each make it asked again.
TEST_F(Mousepad, PlacesAndFocusAreKeptUntilSomethingSaysTheyMoved) {
  auto created =
      AXObserverCreate(editor, [](const AXObserverRef&, const AXUIElement&, const std::string&, void*) {});
  ASSERT_EQ(created.error, kAXErrorSuccess);
  for (auto name : {"AXValueChanged", "AXFocusedUIElementChanged"})
    ASSERT_EQ(AXObserverAddNotification(created.observer, *app, name, nullptr), kAXErrorSuccess);
  AXObserverAddRunLoopSource(created.observer);
  auto cost = [](const std::function<void()>& ask) {
    auto before = platform::atspi::callsSentHere();
    ask();
    return platform::atspi::callsSentHere() - before;
  };
  auto measure = [&] {
    return AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(CFRange{0, 1}));
  };
  std::optional<Value> position, visible, focus;
  auto places = [&] {
    position = get(*view, "AXPosition");
    get(*view, "AXSize");
    visible = get(*view, "AXVisibleCharacterRange");
  };
  // The editor is heard (it tells of a write) and has told of its focus: the keyboard goes away
  // from its window and back, so that it tells even when its window had the keyboard already.
  {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XSetInputFocus(d, DefaultRootWindow(d), RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
  }
  pf::MainLoop::runUntil([] { return false; }, 0.3);
  focusEditorWindow();
  ASSERT_TRUE(waitUntil([&] {
    AXUIElementSetAttributeValue(*view, "AXValue", Value(kText));
    pf::MainLoop::runUntil([] { return false; }, 0.3);
    measure();
    places();
    measure();
    return cost(places) == 0;
  })) << "the places were asked again and again";
  ASSERT_TRUE(position && position->point());
  auto at = *position->point();
  ASSERT_TRUE(visible && visible->range());
  EXPECT_EQ(visible->range()->location, 0);
  ASSERT_TRUE(waitUntil([&] {
    focus = get(*app, "AXFocusedUIElement");
    return focus && focus->element() && *focus->element() == *view &&
           cost([&] { focus = get(*app, "AXFocusedUIElement"); }) == 0;
  })) << "the focus was searched for again and again";
  EXPECT_TRUE(focus && focus->element() && *focus->element() == *view);

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  platform::atspi::Call call(5.0, platform::atspi::Asking::other);
  auto node = platform::atspi::nodeFor(*view, call);
  ASSERT_TRUE(node);
  std::vector<Case> cases = {
      {"the editor's text changed past this process",
       [&] {
         ASSERT_TRUE(call.method(node->bus, node->path, platform::atspi::kEditableText, "InsertText",
                                 g_variant_new("(isi)", 0, "Oh ", 3), "(b)"));
         ASSERT_TRUE(waitUntil([&] {
           auto v = get(*view, "AXValue");
           return v && v->string() && *v->string() == u"Oh " + kText;
         }));
       }},
      {"this process wrote", [&] { AXUIElementSetAttributeValue(*view, "AXValue", Value(kText)); }},
      {"nobody measured for a while",
       [&] { pf::MainLoop::runUntil([] { return false; }, platform::atspi::kMeasuredWithin + 0.5); }},
  };
  for (const auto& c : cases) {
    measure();
    places();
    c.change();
    if (std::string(c.what) != "nobody measured for a while") measure();
    EXPECT_GT(cost(places), 0u) << c.what;
    // Kept again once the editor has told all it had to tell of the change.
    EXPECT_TRUE(waitUntil([&] {
      measure();
      places();
      measure();
      return cost(places) == 0;
    })) << c.what
        << ": never kept again";
  }
  EXPECT_GT(cost([&] { get(*app, "AXFocusedUIElement"); }), 0u) << "the focus outlived the events";

  // The window moves and the editor says nothing: the first character's box tells.
  ASSERT_TRUE(waitUntil([&] {
    measure();
    places();
    return cost(places) == 0;
  }));
  moveEditorWindow(40, 30);
  ASSERT_TRUE(waitUntil([&] {
    auto b = measure();
    return b.value && b.value->rect() && cost(places) > 0 && position && position->point() &&
           *position->point() == CGPoint{at.x + 40, at.y + 30};
  })) << "the editor's new place was never asked";
  moveEditorWindow(-40, -30);
  AXObserverRemoveRunLoopSource(created.observer);
}

TEST_F(Mousepad, ThisProcessOwnWindowsAreNeverAsked) {
  // This process on the bus too, as the application is: its objects are answered by the main
  // loop, which is the thread that asks here, so asking them would wait out the time-out.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), gtk_entry_new());
  gtk_widget_show_all(window);
  pf::MainLoop::runUntil([] { return false; }, 1.0);
  AXUIElement systemWide = AXUIElementCreateSystemWide();
  ASSERT_EQ(AXUIElementSetMessagingTimeout(systemWide, 60.0f), kAXErrorSuccess);
  auto started = std::chrono::steady_clock::now();
  AXUIElementCopyAttributeValue(systemWide, "AXFocusedUIElement");
  AXUIElementCopyElementAtPosition(systemWide, 5, 5);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(took, 30.0);
  EXPECT_EQ(AXUIElementGetPid(AXUIElementCreateApplication(getpid())).error, kAXErrorInvalidUIElement);
  AXUIElementSetMessagingTimeout(systemWide, 0);
  gtk_widget_destroy(window);
}

// The field reader on a real field: no text markers, so every road goes by UTF-16 index.
TEST_F(Mousepad, TheFieldReaderGoesByIndexWithoutMarkers) {
  tessaly::FocusedField field(*view, *app, editor, "org.xfce.mousepad");
  EXPECT_FALSE(field.markers);
  EXPECT_EQ(field.role, "AXTextArea");
  EXPECT_EQ(field.text(), kText);
  select({12, 2});
  EXPECT_EQ(field.selection(), (CFRange{12, 2}));
  EXPECT_EQ(field.selectedText(), u"\U0001F600");
  EXPECT_EQ(field.textOffset(), 0);
  auto check = tessaly::checkTier(field);
  // Text and character boxes that fit the field.
  EXPECT_EQ(check.tier, tessaly::FieldTier::positions) << check.note;
  EXPECT_EQ(field.boundsFix, tessaly::FocusedField::BoundsFix::none);
  auto box = field.bounds({6, 5});
  auto direct = AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(CFRange{6, 5}));
  ASSERT_TRUE(box && direct.value);
  EXPECT_EQ(*box, *direct.value->rect());
  EXPECT_FALSE(field.indexBoundsFail);
  EXPECT_EQ(field.lineRange(23), (CFRange{21, 12}));

  // A correction after the emoji is written straight into the text, in the right place.
  EXPECT_EQ(field.replace({6, 5}, u"wrold", u"world"), tessaly::WriteResult::direct);
  EXPECT_EQ(field.replace({15, 5}, u"cafe\u0301", u"caf\u00E9"), tessaly::WriteResult::direct);
  EXPECT_EQ(field.text(), u"Hello world \U0001F600 caf\u00E9\nsecond line\n");
}

TEST_F(Mousepad, CallsFromAnotherThreadAtTheSameTime) {
  std::atomic<int> good{0}, bad{0};
  std::thread reader([&] {
    for (int i = 0; i < 40; ++i) {
      auto v = AXUIElementCopyAttributeValue(*view, "AXValue");
      auto b = AXUIElementCopyParameterizedAttributeValue(*view, "AXBoundsForRange", Value(CFRange{0, 5}));
      (v.succeeded() && v.value->string() && b.succeeded() ? good : bad)++;
    }
  });
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(AXUIElementSetAttributeValue(*view, "AXSelectedTextRange", Value(CFRange{i % 10, 2})),
              kAXErrorSuccess);
    EXPECT_TRUE(get(*view, "AXSelectedTextRange").has_value());
    EXPECT_EQ(role(*view), u"AXTextArea");
  }
  reader.join();
  EXPECT_EQ(good, 40);
  EXPECT_EQ(bad, 0);
}

// Last: the editor is stopped and then let go on.
TEST_F(Mousepad, AStoppedApplicationTimesOutAndNeverBlocksLonger) {
  AXUIElement element = *view;
  ASSERT_EQ(AXUIElementSetMessagingTimeout(element, 1.0f), kAXErrorSuccess);
  ASSERT_EQ(kill(editor, SIGSTOP), 0);
  for (auto ask : {0, 1, 2}) {
    auto started = std::chrono::steady_clock::now();
    // Requests that must reach the application (a text it announced no change of may be
    // answered as last read, and so may its known lines).
    AXError error = ask == 0   ? AXUIElementCopyAttributeValue(element, "AXSelectedTextRange").error
                    : ask == 1 ? AXUIElementCopyParameterizedAttributeValue(element, "AXBoundsForRange",
                                                                            Value(CFRange{3, 9}))
                                     .error
                               : AXUIElementSetAttributeValue(element, "AXSelectedText", Value(u"x"));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(error, kAXErrorCannotComplete) << ask;
    // One time-out for the whole request, however many calls it is made of (a generous margin
    // for a loaded machine; without the bound a call waits 25 s or for ever).
    EXPECT_GE(took, 0.9) << ask;
    EXPECT_LT(took, 8.0) << ask;
  }
  // Boxes asked for at once, then one by one, as a draw does: one time-out for them all, and
  // the questions after it fail at once.
  bool done = false;
  double took = 0;
  std::vector<AXError> errors;
  pf::mainAsync([&] {
    std::vector<Value> ranges;
    for (int k = 0; k < 8; ++k) ranges.emplace_back(CFRange{k, 2});
    auto started = std::chrono::steady_clock::now();
    AXUIElementPrepareParameterized(element, "AXBoundsForRange", ranges);
    for (const auto& r : ranges)
      errors.push_back(AXUIElementCopyParameterizedAttributeValue(element, "AXBoundsForRange", r).error);
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    done = true;
  });
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return done; }, 60));
  EXPECT_EQ(errors, std::vector<AXError>(8, kAXErrorCannotComplete));
  EXPECT_LT(took, 8.0) << "each box waited for its own time-out";
  ASSERT_EQ(kill(editor, SIGCONT), 0);
  ASSERT_EQ(AXUIElementSetMessagingTimeout(element, 0), kAXErrorSuccess);
  EXPECT_TRUE(waitUntil([&] { return AXUIElementCopyAttributeValue(element, "AXValue").succeeded(); }));
}

// An application that joins the bus after it was made frontmost (its toolkit registers a moment
// after the first window came up): its observer is made at once, the registration says "not
// yet", and the observer hears the application as soon as it joins.
TEST(LateApplication, IsObservedBeforeItJoinsAndHeardWhenItDoes) {
  useSystemAccessibility();
  ASSERT_TRUE(waitUntil([] { return AXIsProcessTrustedWithOptions(true); }));
  tessaly::testing::TempDir dir;
  auto file = (dir.path() / "late.txt").string();
  std::ofstream(file) << "late";
  g_unsetenv("NO_AT_BRIDGE");
  // The same process first waits, then becomes the editor.
  std::string script = "sleep 3; exec mousepad --disable-server '" + file + "'";
  gchar* argv[] = {const_cast<gchar*>("sh"), const_cast<gchar*>("-c"), const_cast<gchar*>(script.c_str()),
                   nullptr};
  GPid late = 0;
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr,
                            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                            nullptr, nullptr, &late, nullptr));
  AXUIElement lateApp = AXUIElementCreateApplication(late);
  std::vector<std::string> heard;
  auto created = AXObserverCreate(
      late, [&](const AXObserverRef&, const AXUIElement& on, const std::string& name, void*) {
        if (on == lateApp) heard.push_back(name);
      });
  EXPECT_EQ(created.error, kAXErrorSuccess);
  ASSERT_TRUE(created.observer);
  EXPECT_EQ(AXObserverAddNotification(created.observer, lateApp, "AXWindowCreated", nullptr),
            kAXErrorCannotComplete);
  AXObserverAddRunLoopSource(created.observer);
  EXPECT_TRUE(
      waitUntil([&] { return std::find(heard.begin(), heard.end(), "AXWindowCreated") != heard.end(); }, 60))
      << "the observer never heard the editor join";
  EXPECT_TRUE(findRole(lateApp, u"AXTextArea")) << "the editor's text view after it joined";
  // Reachable now, it answers as any application does.
  EXPECT_EQ(AXObserverAddNotification(created.observer, lateApp, "AXWindowCreated", nullptr),
            kAXErrorSuccess);
  EXPECT_EQ(AXObserverAddNotification(created.observer, lateApp, "AXWindowCreated", nullptr),
            kAXErrorNotificationAlreadyRegistered);
  EXPECT_EQ(AXObserverAddNotification(created.observer, lateApp, "AXValueChanged", nullptr), kAXErrorSuccess);
  // What was learnt of its objects goes when it leaves the bus.
  auto known = platform::atspi::handleTableSize();
  kill(late, SIGTERM);
  waitpid(late, nullptr, 0);
  EXPECT_TRUE(waitUntil([&] { return platform::atspi::handleTableSize() < known; }, 30))
      << "the objects of an application that left are still remembered";

  // A process that isn't there can't be observed at all.
  auto none =
      AXObserverCreate(late, [](const AXObserverRef&, const AXUIElement&, const std::string&, void*) {});
  EXPECT_EQ(none.error, kAXErrorIllegalArgument);
  EXPECT_FALSE(none.observer);
}

}  // namespace
