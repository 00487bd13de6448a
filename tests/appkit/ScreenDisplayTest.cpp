// Screens and overlay windows on a real X server of the test's own (Xvfb, started here so that
// the monitor layouts it sets never reach other tests): the primary monitor away from the root's
// origin, windows placed and the pointer read through it, the list read again when monitors
// change, and clear parts of windows that let what lies below show and take the clicks.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fixtures/OwnXServer.h"
#include "fixtures/ScreenPixels.h"
#include "platform/appkit/EventMonitor.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowBackend.h"
#include "platform/foundation/MainLoop.h"

// Last: Xlib's macros must not meet the layer's headers.
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace {

namespace ak = platform::appkit;
namespace pf = platform::foundation;
using pf::CGRectMake;
using tessaly::testing::Pixel;
using tessaly::testing::rootPixel;
using tessaly::testing::screenPixel;

void setWorkArea(Display* d, long x, long y, long w, long h) {
  long area[] = {x, y, w, h};
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
  XSync(d, False);
}

// An X server for this program alone; every window and monitor of these tests lives there.
// A stand-in window manager, there before the first client, says that it publishes the work
// area (and does nothing else).
class OwnXServer : public ::testing::Environment {
 public:
  void SetUp() override {
    pid_ = tessaly::testing::startOwnXServer();
    ASSERT_GT(pid_, 0) << "Xvfb did not start";
    wm_ = XOpenDisplay(nullptr);
    ASSERT_TRUE(wm_);
    ::Window root = DefaultRootWindow(wm_);
    ::Window check = XCreateSimpleWindow(wm_, root, -10, -10, 1, 1, 0, 0, 0);
    Atom supporting = XInternAtom(wm_, "_NET_SUPPORTING_WM_CHECK", False);
    for (::Window w : {root, check})
      XChangeProperty(wm_, w, supporting, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&check), 1);
    Atom supported = XInternAtom(wm_, "_NET_WORKAREA", False);
    XChangeProperty(wm_, root, XInternAtom(wm_, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&supported), 1);
    setWorkArea(wm_, 0, 0, 1440, 900);
  }
  void TearDown() override {
    if (wm_) XCloseDisplay(wm_);
    tessaly::testing::stopOwnXServer(pid_);
  }

 private:
  pid_t pid_ = -1;
  Display* wm_ = nullptr;
};

[[maybe_unused]] auto* const ownServer = ::testing::AddGlobalTestEnvironment(new OwnXServer);

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
::Window xroot() { return DefaultRootWindow(xdisplay()); }

void pump(double seconds) {
  pf::MainLoop::runUntil([] { return false; }, seconds);
}

// The root's size set again, with another physical size (an unchanged one is ignored): the
// server then tells every client that the screen changed, monitors and all.
void announceLayout() {
  static int turn = 0;
  Display* d = xdisplay();
  int w = DisplayWidth(d, 0), h = DisplayHeight(d, 0);
  ++turn;
  XRRSetScreenSize(d, xroot(), w, h, w / 4 + turn % 2, h / 4);
  XSync(d, False);
}

// A monitor of the server's one output, at a root rectangle, made the primary one.
void setPrimaryMonitor(int x, int y, int w, int h) {
  Display* d = xdisplay();
  XRRScreenResources* res = XRRGetScreenResources(d, xroot());
  ASSERT_TRUE(res && res->noutput > 0);
  XRRMonitorInfo* m = XRRAllocateMonitor(d, 1);
  m->name = XInternAtom(d, "TESSALY-TEST", False);
  m->primary = True;
  m->x = x, m->y = y, m->width = w, m->height = h;
  m->mwidth = w / 4, m->mheight = h / 4;
  m->outputs[0] = res->outputs[0];
  XRRSetMonitor(d, xroot(), m);
  XFree(m);
  XRRFreeScreenResources(res);
  announceLayout();
}

void removeMonitor() {
  XRRDeleteMonitor(xdisplay(), xroot(), XInternAtom(xdisplay(), "TESSALY-TEST", False));
  announceLayout();
}

bool isWhite(Pixel p) { return p.r > 230 && p.g > 230 && p.b > 230; }
bool isRed(Pixel p) { return p.r > 200 && p.g < 60 && p.b < 60; }

// Where a window's native window lies on the root.
pf::CGPoint rootOrigin(const ak::Window& window) {
  GdkWindow* gdk = gtk_widget_get_window(static_cast<GtkWidget*>(window.nativeWindow()));
  int x = 0, y = 0;
  if (gdk) gdk_window_get_origin(gdk, &x, &y);
  return {static_cast<double>(x), static_cast<double>(y)};
}

// A view that counts the clicks that reach it, from the first one on.
class ClickCounter : public ak::View {
 public:
  using View::View;
  bool acceptsFirstMouse(const ak::Event*) override { return true; }
  void mouseDown(const ak::Event&) override { ++clicks; }
  int clicks = 0;
};

std::shared_ptr<ak::Window> whiteWindow(pf::CGRect frame, std::shared_ptr<ClickCounter>* counter = nullptr) {
  auto window = ak::Window::make(frame, ak::WindowStyle::borderless);
  window->setOpaque(true);
  window->setBackgroundColor(ak::Color::white());
  auto view = ak::View::make<ClickCounter>(CGRectMake(0, 0, frame.width(), frame.height()));
  if (counter) *counter = view;
  window->setContentView(view);
  return window;
}

// A person's click at a point of the screen space: the pointer moves there, then the button.
void click(pf::CGPoint at) {
  pf::CGPoint root = ak::Screen::pointToRoot(at);
  Display* d = xdisplay();
  XTestFakeMotionEvent(d, 0, static_cast<int>(root.x), static_cast<int>(root.y) - 1, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

class ScreenDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ak::WindowBackend::available());
    ak::EventMonitor::removeAll();
  }
  void TearDown() override {
    setWorkArea(xdisplay(), 0, 0, 1440, 900);
    if (layoutChanged) {
      removeMonitor();
      pf::MainLoop::runUntil([] { return ak::Screen::screens().front().frame.width() == 1440; }, 10);
    }
    ak::EventMonitor::removeAll();
  }
  bool layoutChanged = false;
};

TEST_F(ScreenDisplayTest, WindowsAndThePointerFollowAPrimaryMonitorAwayFromTheRootOrigin) {
  auto screens = ak::Screen::screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens.front().frame, CGRectMake(0, 0, 1440, 900));
  auto window = whiteWindow(CGRectMake(100, 50, 120, 80));
  window->setLevel(ak::WindowLevels::floating);
  window->orderFrontRegardless();
  pump(0.5);
  EXPECT_EQ(rootOrigin(*window), (pf::CGPoint{100, 900 - 130}));

  // The primary monitor moves right of and below the root's origin: the list is read again on
  // the server's notice alone, and the window keeps its frame but lands on the new place.
  setPrimaryMonitor(640, 100, 800, 600);
  layoutChanged = true;
  ASSERT_TRUE(pf::MainLoop::runUntil(
      [] { return ak::Screen::screens().front().frame == CGRectMake(0, 0, 800, 600); }, 10));
  EXPECT_EQ(ak::Screen::firstRootOrigin(), (pf::CGPoint{640, 100}));
  EXPECT_EQ(ak::Screen::screens().front().visibleFrame, CGRectMake(0, 0, 800, 600));
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return rootOrigin(*window) == pf::CGPoint{740, 570}; }, 10));
  pump(0.3);
  EXPECT_TRUE(isWhite(rootPixel(745, 575)));
  EXPECT_TRUE(isWhite(screenPixel({110, 60})));

  // A window placed afterwards lands there too.
  auto second = whiteWindow(CGRectMake(300, 400, 50, 40));
  second->orderFrontRegardless();
  pump(0.5);
  EXPECT_EQ(rootOrigin(*second), (pf::CGPoint{940, 260}));

  // The pointer over the window, moved on the root: events and the mouse location come back
  // in the screen space.
  std::optional<ak::Event> seen;
  ak::EventMonitor::addLocalMonitorForEvents(ak::eventMask(ak::EventType::mouseMoved),
                                             [&](const ak::Event& e) {
                                               seen = e;
                                               return std::optional<ak::Event>(e);
                                             });
  XTestFakeMotionEvent(xdisplay(), 0, 750, 590, CurrentTime);
  XSync(xdisplay(), False);
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return seen.has_value(); }, 10));
  EXPECT_EQ(ak::Event::mouseLocation(), (pf::CGPoint{110, 110}));
  EXPECT_EQ(seen->locationInWindow, (pf::CGPoint{10, 60}));
  EXPECT_EQ(seen->locationOnScreen(), (pf::CGPoint{110, 110}));

  // Back to one monitor at the origin: read again, and the window goes back.
  removeMonitor();
  layoutChanged = false;
  ASSERT_TRUE(pf::MainLoop::runUntil(
      [] { return ak::Screen::screens().front().frame == CGRectMake(0, 0, 1440, 900); }, 10));
  EXPECT_EQ(ak::Screen::firstRootOrigin(), (pf::CGPoint{0, 0}));
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return rootOrigin(*window) == pf::CGPoint{100, 770}; }, 10));
}

TEST_F(ScreenDisplayTest, TheVisibleFrameFollowsTheWorkArea) {
  ASSERT_EQ(ak::Screen::screens().front().visibleFrame, CGRectMake(0, 0, 1440, 900));
  // A panel of 30 along the top of the root: the visible frame loses it at its top.
  setWorkArea(xdisplay(), 0, 30, 1440, 870);
  ASSERT_TRUE(pf::MainLoop::runUntil(
      [] { return ak::Screen::screens().front().visibleFrame == CGRectMake(0, 0, 1440, 870); }, 10));
  // Moved to the bottom, 40 high.
  setWorkArea(xdisplay(), 0, 0, 1440, 860);
  ASSERT_TRUE(pf::MainLoop::runUntil(
      [] { return ak::Screen::screens().front().visibleFrame == CGRectMake(0, 40, 1440, 860); }, 10));
  EXPECT_EQ(ak::Screen::screens().front().frame, CGRectMake(0, 0, 1440, 900));

  // On a primary monitor away from the root's origin, the work area is cut to the monitor.
  setWorkArea(xdisplay(), 0, 130, 1440, 770);
  setPrimaryMonitor(640, 100, 800, 600);
  layoutChanged = true;
  ASSERT_TRUE(pf::MainLoop::runUntil(
      [] { return ak::Screen::screens().front().visibleFrame == CGRectMake(0, 0, 800, 570); }, 10));
  EXPECT_EQ(ak::Screen::screens().front().frame, CGRectMake(0, 0, 800, 600));
}

// The bounding shape of a window's native window, when it has one.
bool hasBoundingShape(const ak::Window& window) {
  GdkWindow* gdk = gtk_widget_get_window(static_cast<GtkWidget*>(window.nativeWindow()));
  Bool bounding = False, clip = False;
  int bx, by, cx, cy;
  unsigned bw, bh, cw, ch;
  XShapeQueryExtents(xdisplay(), gdk_x11_window_get_xid(gdk), &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy,
                     &cw, &ch);
  return bounding;
}

TEST_F(ScreenDisplayTest, ClearPartsShowAndPassClicksToTheWindowBelow) {
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
  std::shared_ptr<ClickCounter> belowClicks;
  auto below = whiteWindow(CGRectMake(200, 200, 200, 100), &belowClicks);
  below->orderFrontRegardless();
  pump(0.3);

  // Above it, a window that is clear but for a red bar along its bottom.
  auto above = ak::Window::make(CGRectMake(200, 200, 200, 100), ak::WindowStyle::borderless);
  above->setOpaque(false);
  above->setBackgroundColor(ak::Color::clear());
  above->setLevel(ak::WindowLevels::floating);
  auto content = ak::View::make<ClickCounter>(CGRectMake(0, 0, 200, 100));
  content->setWantsLayer(true);
  auto bar = ak::ShapeLayer::make();
  bar->setFillColor(ak::Color::sRGB(1, 0, 0));
  bar->setPath(ak::BezierPath::rect(CGRectMake(0, 0, 200, 10)));
  bar->setAnchorPoint({0, 0});
  content->layer()->addSublayer(bar);
  // And a faint tint beside it, which a screen without compositing cannot show as a tint.
  auto tint = ak::ShapeLayer::make();
  tint->setFillColor(ak::Color::sRGB(1, 0, 0, 0.2));
  tint->setPath(ak::BezierPath::rect(CGRectMake(110, 60, 30, 30)));
  tint->setAnchorPoint({0, 0});
  content->layer()->addSublayer(tint);
  above->setContentView(content);
  above->orderFrontRegardless();
  pump(0.5);
  EXPECT_TRUE(hasBoundingShape(*above));
  // The bar shows and takes its clicks; the clear part shows the window below, which gets the
  // clicks there.
  int belowSeen = 0, aboveSeen = 0;
  auto expectBarAndClearAt = [&](pf::CGPoint barAt, pf::CGPoint clearAt) {
    EXPECT_TRUE(isRed(screenPixel(barAt)));
    EXPECT_TRUE(isWhite(screenPixel(clearAt)));
    click(clearAt);
    ++belowSeen;
    ASSERT_TRUE(pf::MainLoop::runUntil([&] { return belowClicks->clicks == belowSeen; }, 10));
    click(barAt);
    ++aboveSeen;
    ASSERT_TRUE(pf::MainLoop::runUntil([&] { return content->clicks == aboveSeen; }, 10));
    EXPECT_EQ(belowClicks->clicks, belowSeen);
  };
  expectBarAndClearAt({300, 205}, {300, 260});

  // The bar moves to the top: the shape follows the drawing.
  ak::Transaction::withoutActions([&] { bar->setPosition({0, 90}); });
  pump(0.5);
  expectBarAndClearAt({300, 295}, {300, 205});

  // The window moves and grows: the bar lies 90 pt above its new bottom, and where it was is
  // clear.
  above->setFrame(CGRectMake(250, 150, 200, 140), true);
  pump(0.5);
  EXPECT_TRUE(isWhite(screenPixel({300, 295})));
  expectBarAndClearAt({350, 245}, {300, 280});
  // The tint is only outlined: its inside shows what lies below and lets clicks through.
  EXPECT_TRUE(isWhite(screenPixel({375, 225})));
  click({375, 225});
  ++belowSeen;
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return belowClicks->clicks == belowSeen; }, 10));

  // Faded out without a compositor, the window is not left standing.
  above->setAlphaValue(0);
  pump(0.3);
  EXPECT_TRUE(isWhite(screenPixel({350, 245})));
  above->setAlphaValue(1);
  pump(0.3);
  EXPECT_TRUE(isRed(screenPixel({350, 245})));

  // A compositing manager arrives: the outline goes (the compositor shows clear parts as clear,
  // and the tint as a tint), the window still shows and takes only what it draws, and clicks on
  // clear parts still pass through.
  GdkWindow* owner = gdk_window_new(
      gdk_get_default_root_window(),
      [] {
        static GdkWindowAttr a{};
        a.window_type = GDK_WINDOW_TOPLEVEL;
        a.wclass = GDK_INPUT_ONLY;
        a.width = a.height = 1;
        return &a;
      }(),
      0);
  XSetSelectionOwner(xdisplay(), XInternAtom(xdisplay(), "_NET_WM_CM_S0", False),
                     gdk_x11_window_get_xid(owner), CurrentTime);
  XSync(xdisplay(), False);
  ASSERT_TRUE(pf::MainLoop::runUntil([] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 10));
  pump(0.5);
  EXPECT_TRUE(hasBoundingShape(*above));
  click({300, 280});
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return belowClicks->clicks == belowSeen + 1; }, 10));
  click({350, 245});
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return content->clicks == aboveSeen + 1; }, 10));
  // The compositor shows the tint as a tint, drawn all over its box, which takes the clicks.
  click({375, 225});
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return content->clicks == aboveSeen + 2; }, 10));
  // And a window that ignores the mouse takes no click at all.
  above->setIgnoresMouseEvents(true);
  pump(0.2);
  click({350, 245});
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return belowClicks->clicks == belowSeen + 2; }, 10));
  EXPECT_EQ(content->clicks, aboveSeen + 2);
  XSetSelectionOwner(xdisplay(), XInternAtom(xdisplay(), "_NET_WM_CM_S0", False), None, CurrentTime);
  gdk_window_destroy(owner);
  ASSERT_TRUE(pf::MainLoop::runUntil([] { return !gdk_screen_is_composited(gdk_screen_get_default()); }, 10));
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return hasBoundingShape(*above); }, 10));
}

}  // namespace
