// Windows really drawn on a display (Xvfb in CI): views, shape layers and placement.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/ScreenPixels.h"
#include "platform/appkit/Panel.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/WebContentView.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowBackend.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/MainLoop.h"
#include "platform/webkit/WKWebView.h"

// Xlib last: its macros (None, Bool, Status, True, False) would rename what stands above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False

namespace {

namespace ak = platform::appkit;
namespace pf = platform::foundation;
namespace pw = platform::webkit;
using pf::CGRectMake;
using tessaly::testing::Pixel;
using tessaly::testing::screenPixel;

void settle() {
  // Map, place and paint take a few turns of the loop.
  pf::MainLoop::runUntil([] { return false; }, 0.5);
}

class Box : public ak::View {
 public:
  using View::View;
  void draw(pf::CGRect, ak::GraphicsContext& c) override {
    c.setFillColor(ak::Color::sRGB(0, 0, 1));
    c.fill(ak::BezierPath::roundedRect(CGRectMake(0, 0, 40, 20), 3, 3));
  }
};

TEST(WindowDisplay, ViewsAndLayersAppearWhereTheFrameSays) {
  ASSERT_TRUE(ak::WindowBackend::available());
  auto window = ak::Window::make(CGRectMake(200, 300, 100, 60), ak::WindowStyle::borderless);
  window->setOpaque(true);
  window->setBackgroundColor(ak::Color::white());
  window->setLevel(ak::WindowLevels::floating);
  auto root = ak::View::make(CGRectMake(0, 0, 100, 60));
  root->setWantsLayer(true);
  auto bar = ak::ShapeLayer::make();
  bar->setFillColor(ak::Color::sRGB(1, 0, 0));
  bar->setPath(ak::BezierPath::rect(CGRectMake(50, 0, 50, 2)));
  bar->setAnchorPoint({0, 0});
  root->layer()->addSublayer(bar);
  root->addSubview(ak::View::make<Box>(CGRectMake(0, 0, 40, 20)));
  window->setContentView(root);
  window->orderFrontRegardless();
  settle();
  ASSERT_NE(window->nativeWindow(), nullptr);
  Pixel blue = screenPixel(210, 310);
  EXPECT_LT(blue.r, 40);
  EXPECT_GT(blue.b, 200);
  Pixel red = screenPixel(270, 300.5);
  EXPECT_GT(red.r, 200);
  EXPECT_LT(red.g, 40);
  Pixel white = screenPixel(270, 340);
  EXPECT_GT(white.g, 200);

  // Moving the layer moves what is drawn, without redrawing the view.
  bar->setPosition({-50, 30});
  settle();
  Pixel moved = screenPixel(220, 330.5);
  EXPECT_GT(moved.r, 200);
  EXPECT_LT(moved.g, 40);

  window->setFrameOrigin({400, 300});
  settle();
  Pixel left = screenPixel(210, 310);
  EXPECT_FALSE(left.b > 200 && left.r < 40);
  Pixel there = screenPixel(410, 310);
  EXPECT_GT(there.b, 200);

  window->orderOut();
  settle();
  Pixel gone = screenPixel(410, 310);
  EXPECT_FALSE(gone.b > 200 && gone.r < 40);
}

// A borderless panel that becomes key really takes the keyboard from the window that had it
// (no window manager hands it to an override-redirect window), and gives it back to that
// window when it stops being key.
TEST(WindowDisplay, AKeyPanelTakesTheKeyboardAndGivesItBack) {
  ASSERT_TRUE(ak::WindowBackend::available());
  GdkDisplay* gdisplay = gdk_display_get_default();
  ASSERT_TRUE(GDK_IS_X11_DISPLAY(gdisplay));
  Display* display = gdk_x11_display_get_xdisplay(gdisplay);
  auto focused = [&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus;
  };
  auto xid = [](GtkWidget* widget) { return GDK_WINDOW_XID(gtk_widget_get_window(widget)); };

  // Another program's window, with the keyboard.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(other), 20, 20);
  gtk_widget_set_size_request(other, 100, 100);
  gtk_widget_show_all(other);
  settle();
  XSetInputFocus(display, xid(other), RevertToParent, CurrentTime);
  XSync(display, 0);
  ASSERT_EQ(focused(), xid(other));

  auto panel = ak::Panel::make(CGRectMake(300, 300, 200, 100), ak::WindowStyle::nonactivatingPanel);
  panel->setOpaque(false);
  panel->setBackgroundColor(ak::Color::white());
  panel->canBecomeKey = true;
  panel->orderFrontRegardless();
  settle();
  ASSERT_NE(panel->nativeWindow(), nullptr);
  Window own = xid(static_cast<GtkWidget*>(panel->nativeWindow()));
  EXPECT_EQ(focused(), xid(other)) << "shown alone, the panel leaves the keyboard where it is";

  panel->makeKey();
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return focused() == own; }, 5));
  // A keyboard held by the panel: another program cannot take it with a grab of its own.
  Display* elsewhere = XOpenDisplay(nullptr);
  ASSERT_NE(elsewhere, nullptr);
  EXPECT_EQ(
      XGrabKeyboard(elsewhere, DefaultRootWindow(elsewhere), 0, GrabModeAsync, GrabModeAsync, CurrentTime),
      AlreadyGrabbed);

  // Ordered out: the keyboard goes back, and is free again.
  panel->orderOut();
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return focused() == xid(other); }, 5));
  EXPECT_EQ(
      XGrabKeyboard(elsewhere, DefaultRootWindow(elsewhere), 0, GrabModeAsync, GrabModeAsync, CurrentTime),
      GrabSuccess);
  XUngrabKeyboard(elsewhere, CurrentTime);
  XCloseDisplay(elsewhere);
  gtk_widget_destroy(other);
}

// A page whose scripts each bring in the next one, so loading it takes many turns of this
// thread, which answers every request for its files.
class ChainedScripts : public pw::WKURLSchemeHandler {
 public:
  static constexpr int kScripts = 40;
  void startURLSchemeTask(pw::WKWebView*, const std::shared_ptr<pw::WKURLSchemeTask>& task) override {
    const std::string& url = task->requestURL();
    std::string name = url.substr(url.rfind('/') + 1);
    std::string type = "text/html", body = "<!doctype html><body><script src='0.js'></script>";
    if (name != "page.html") {
      int n = std::stoi(name);
      type = "text/javascript";
      body = n + 1 < kScripts ? "var s = document.createElement('script'); s.src = '" +
                                    std::to_string(n + 1) + ".js'; document.body.appendChild(s);"
                              : "document.title = 'all';";
    }
    auto answer = [task, url, type, body] {
      task->didReceiveResponse({url, 200, "HTTP/1.1", {{"Content-Type", type}}});
      task->didReceiveData(body);
      task->didFinish();
    };
    // The page itself is a while coming, as a page made from many files is.
    if (name == "page.html")
      pf::mainAsyncAfter(0.3, answer);
    else
      answer();
  }
  void stopURLSchemeTask(pw::WKWebView*, const std::shared_ptr<pw::WKURLSchemeTask>&) override {}
};

class Finished : public pw::WKNavigationDelegate {
 public:
  bool finished = false;
  void didFinishNavigation(pw::WKWebView&) override { finished = true; }
};

// Without a compositor, a window with clear parts pictures its web views to find where they are
// clear. Shown while its page is still coming and redrawn on a timer, as a panel that follows a
// field is, the window still lets its page load. (Whether a picture taken then would wait on the
// page depends on how far the engine got: a few windows in a row.)
TEST(WindowDisplay, PagesLoadInWindowsWithClearPartsRedrawnOnATimer) {
  ASSERT_TRUE(ak::WindowBackend::available());
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
  auto config = std::make_shared<pw::WKWebViewConfiguration>();
  config->setURLSchemeHandler(std::make_shared<ChainedScripts>(), "chained");
  // The application's views share one web-content process: these pages come up in one that
  // already runs, for another view.
  auto first = pw::WKWebView::make(CGRectMake(0, 0, 10, 10), config);
  ASSERT_TRUE(first);
  auto firstLoaded = std::make_shared<Finished>();
  first->setNavigationDelegate(firstLoaded);
  first->load({"chained://host/page.html"});
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return firstLoaded->finished; }, 30));

  for (int attempt = 0; attempt < 6; ++attempt) {
    auto web = pw::WKWebView::make(CGRectMake(0, 0, 80, 40), config);
    ASSERT_TRUE(web);
    auto navigation = std::make_shared<Finished>();
    web->setNavigationDelegate(navigation);
    auto window = ak::Window::make(CGRectMake(200, 300, 80, 40), ak::WindowStyle::borderless);
    window->setOpaque(false);
    window->setBackgroundColor(ak::Color::clear());
    window->setLevel(ak::WindowLevels::floating);
    auto root = ak::View::make(CGRectMake(0, 0, 80, 40));
    auto page = std::make_shared<ak::WebContentView>(CGRectMake(0, 0, 80, 40), web);
    page->setDrawsBackground(false);
    root->addSubview(page);
    window->setContentView(root);

    struct Mover {
      ak::Window* window;
      int ticks = 0;
    } mover{window.get()};
    guint timer = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* m = static_cast<Mover*>(data);
          ++m->ticks;
          m->window->setFrame(CGRectMake(200 + m->ticks % 2, 300, 80 + m->ticks % 2, 40), true);
          return G_SOURCE_CONTINUE;
        },
        &mover);
    web->load({"chained://host/page.html"});
    window->orderFrontRegardless();
    bool loaded = pf::MainLoop::runUntil([&] { return navigation->finished; }, 20);
    g_source_remove(timer);
    window->orderOut();
    ASSERT_TRUE(loaded) << "window " << attempt << ", redrawn " << mover.ticks << " times";
  }
}

// A shape of a window's X window (ShapeBounding: where it shows; ShapeInput: where clicks reach
// it), in root coordinates, as the server holds it.
struct ShapeBox {
  int x, y, width, height;
  bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

std::vector<ShapeBox> shapeOf(ak::Window& window, int kind) {
  GdkWindow* gdk = gtk_widget_get_window(static_cast<GtkWidget*>(window.nativeWindow()));
  std::vector<ShapeBox> out;
  if (!gdk) return out;
  ::Display* display = GDK_WINDOW_XDISPLAY(gdk);
  int originX = 0, originY = 0;
  gdk_window_get_origin(gdk, &originX, &originY);
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, GDK_WINDOW_XID(gdk), kind, &count, &ordering);
  for (int i = 0; i < count; ++i)
    out.push_back({originX + rects[i].x, originY + rects[i].y, rects[i].width, rects[i].height});
  if (rects) XFree(rects);
  return out;
}

bool inShape(const std::vector<ShapeBox>& shape, pf::CGPoint screen) {
  pf::CGPoint root = ak::Screen::pointToRoot(screen);
  for (const auto& b : shape)
    if (b.contains(static_cast<int>(root.x), static_cast<int>(root.y))) return true;
  return false;
}

bool red(Pixel p) { return p.r > 200 && p.g < 60 && p.b < 60; }

// A large borderless window with clear parts, as the underline window over a document is.
std::shared_ptr<ak::Window> clearWindow(pf::CGRect frame, const std::shared_ptr<ak::View>& root) {
  auto window = ak::Window::make(frame, ak::WindowStyle::borderless);
  window->setOpaque(false);
  window->setBackgroundColor(ak::Color::clear());
  window->setLevel(ak::WindowLevels::floating);
  window->setContentView(root);
  return window;
}

// A mark moving over a large window with clear parts is drawn, read back and painted again where
// it was and where it is, not over the whole window; the screen and the window's shapes follow.
TEST(WindowDisplay, AMarkThatMovesCostsTheMarkNotTheWindow) {
  ASSERT_TRUE(ak::WindowBackend::available());
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
  auto root = ak::View::make(CGRectMake(0, 0, 800, 600));
  root->setWantsLayer(true);
  auto mark = ak::ShapeLayer::make();
  mark->setAnchorPoint({0, 0});
  mark->setFillColor(ak::Color::sRGB(1, 0, 0));
  mark->setPath(ak::BezierPath::roundedRect(CGRectMake(0, 0, 60, 12), 2, 2));
  mark->setPosition({100, 100});
  root->layer()->addSublayer(mark);
  auto window = clearWindow(CGRectMake(100, 100, 800, 600), root);
  window->orderFrontRegardless();
  settle();
  ASSERT_TRUE(red(screenPixel(230, 206)));
  auto before = window->backend()->work();

  mark->setPosition({300, 400});
  settle();
  auto after = window->backend()->work();
  constexpr long long kWindow = 800 * 600;
  EXPECT_LT(after.contentRead - before.contentRead, kWindow / 50);
  EXPECT_LT(after.painted - before.painted, kWindow / 50);
  EXPECT_TRUE(red(screenPixel(430, 506)));
  EXPECT_FALSE(red(screenPixel(230, 206)));
  auto bounding = shapeOf(*window, ShapeBounding);
  auto input = shapeOf(*window, ShapeInput);
  EXPECT_TRUE(inShape(bounding, {430, 506}));
  EXPECT_TRUE(inShape(input, {430, 506}));
  EXPECT_FALSE(inShape(bounding, {230, 206}));
  EXPECT_FALSE(inShape(input, {230, 206}));
  EXPECT_FALSE(inShape(bounding, {500, 300}));
  window->orderOut();
}

// Asked again for what it shows already (the same frame and views, mouse events ignored and taken
// again), a window with clear parts draws nothing again; only its input shape follows.
TEST(WindowDisplay, AWindowAskedForWhatItShowsDrawsNothingAgain) {
  ASSERT_TRUE(ak::WindowBackend::available());
  auto root = ak::View::make(CGRectMake(0, 0, 800, 600));
  root->setWantsLayer(true);
  auto mark = ak::ShapeLayer::make();
  mark->setAnchorPoint({0, 0});
  mark->setFillColor(ak::Color::sRGB(1, 0, 0));
  mark->setPath(ak::BezierPath::rect(CGRectMake(100, 100, 60, 12)));
  root->layer()->addSublayer(mark);
  auto window = clearWindow(CGRectMake(100, 100, 800, 600), root);
  window->orderFrontRegardless();
  settle();
  ASSERT_TRUE(red(screenPixel(230, 206)));
  auto before = window->backend()->work();

  window->setIgnoresMouseEvents(true);
  settle();
  EXPECT_TRUE(shapeOf(*window, ShapeInput).empty());
  window->setIgnoresMouseEvents(false);
  window->setFrame(window->frame(), true);
  mark->setPath(ak::BezierPath::rect(CGRectMake(100, 100, 60, 12)));
  settle();
  auto after = window->backend()->work();
  EXPECT_EQ(after.contentRead, before.contentRead);
  EXPECT_EQ(after.painted, before.painted);
  EXPECT_TRUE(inShape(shapeOf(*window, ShapeInput), {230, 206}));
  EXPECT_TRUE(red(screenPixel(230, 206)));
  window->orderOut();
}

// A page that shows a small pill in a screen-sized window, as the quick-actions page does.
class PillPage : public pw::WKURLSchemeHandler {
 public:
  void startURLSchemeTask(pw::WKWebView*, const std::shared_ptr<pw::WKURLSchemeTask>& task) override {
    std::string body =
        "<!doctype html><html style='background:transparent'><body style='margin:0'>"
        "<div style='position:absolute;left:100px;top:100px;width:80px;height:24px;"
        "border-radius:12px;background:#ff0000'></div></body></html>";
    task->didReceiveResponse({task->requestURL(), 200, "HTTP/1.1", {{"Content-Type", "text/html"}}});
    task->didReceiveData(body);
    task->didFinish();
  }
  void stopURLSchemeTask(pw::WKWebView*, const std::shared_ptr<pw::WKURLSchemeTask>&) override {}
};

// Mouse events ignored and taken again, as a hit test over the quick-actions page does it, change
// only the window's input shape: its page is not drawn, nor pictured, again.
TEST(WindowDisplay, APageIsNotPicturedAgainWhenOnlyClicksChange) {
  ASSERT_TRUE(ak::WindowBackend::available());
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
  auto config = std::make_shared<pw::WKWebViewConfiguration>();
  config->setURLSchemeHandler(std::make_shared<PillPage>(), "pill");
  auto web = pw::WKWebView::make(CGRectMake(0, 0, 800, 600), config);
  ASSERT_TRUE(web);
  auto navigation = std::make_shared<Finished>();
  web->setNavigationDelegate(navigation);
  auto root = ak::View::make(CGRectMake(0, 0, 800, 600));
  auto page = std::make_shared<ak::WebContentView>(CGRectMake(0, 0, 800, 600), web);
  page->setDrawsBackground(false);
  root->addSubview(page);
  auto window = clearWindow(CGRectMake(100, 100, 800, 600), root);
  web->load({"pill://host/page.html"});
  window->orderFrontRegardless();
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return navigation->finished; }, 20));
  // The pill on the screen, and the page's store made anew once it has drawn.
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return red(screenPixel(240, 588)); }, 20));
  // Until the page has stopped drawing (its store is made anew a moment after it drew).
  long long seen = -1;
  int quiet = 0;
  for (int i = 0; i < 40 && quiet < 3; ++i) {
    settle();
    long long now = window->backend()->work().pagesPictured;
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  auto before = window->backend()->work();

  for (int i = 0; i < 5; ++i) {
    window->setIgnoresMouseEvents(true);
    settle();
    window->setIgnoresMouseEvents(false);
    settle();
  }
  auto after = window->backend()->work();
  EXPECT_LT(after.pagesPictured - before.pagesPictured, 800 * 600 / 10);
  EXPECT_LT(after.painted - before.painted, 800 * 600 / 10);
  EXPECT_TRUE(red(screenPixel(240, 588)));
  EXPECT_TRUE(inShape(shapeOf(*window, ShapeInput), {240, 588}));
  EXPECT_FALSE(inShape(shapeOf(*window, ShapeBounding), {600, 400}));
  window->orderOut();
}

}  // namespace
