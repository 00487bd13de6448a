// The status item where no panel hosts tray items (no StatusNotifierWatcher on this test's
// session bus): the strip is drawn on the screen, its menu opens, shows a row's change while
// open, and Ctrl+Q pressed through XTest runs the row that says so.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <string>

#include "platform/appkit/Menu.h"
#include "platform/appkit/StatusItem.h"
#include "platform/appkit/WindowBackend.h"
#include "platform/foundation/MainLoop.h"

// Last: Xlib's macros (None, Bool, Status) would rewrite the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {
namespace appkit = platform::appkit;
namespace pf = platform::foundation;

GtkWidget* mappedPopup(bool menu) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    if (gtk_window_get_window_type(GTK_WINDOW(window)) != GTK_WINDOW_POPUP || !gtk_widget_get_mapped(window))
      continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if ((child && GTK_IS_MENU(child)) == menu) found = menu ? child : window;
  }
  g_list_free(windows);
  return found;
}

// A mapped label under the widget shows the text (or, with `part`, holds it).
bool showsLabel(GtkWidget* widget, const std::string& text, bool part = false) {
  if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget)) {
    const std::string shown = gtk_label_get_text(GTK_LABEL(widget));
    if (part ? shown.find(text) != std::string::npos : shown == text) return true;
  }
  if (!GTK_IS_CONTAINER(widget)) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  bool found = false;
  for (GList* c = children; c && !found; c = c->next) found = showsLabel(GTK_WIDGET(c->data), text, part);
  g_list_free(children);
  return found;
}

// What the screen shows where the window is (null when it can't be read); the caller unrefs it.
GdkPixbuf* screenUnder(GtkWidget* window) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
  return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y,
                                    gtk_widget_get_allocated_width(window),
                                    gtk_widget_get_allocated_height(window));
}

std::size_t coloursOnScreenUnder(GtkWidget* window) {
  GdkPixbuf* shot = screenUnder(window);
  if (!shot) return 0;
  std::map<guint32, int> colours;
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
  for (int row = 0; row < gdk_pixbuf_get_height(shot); ++row)
    for (int col = 0; col < gdk_pixbuf_get_width(shot); ++col) {
      const guchar* q = p + row * stride + col * n;
      ++colours[(q[0] << 16) | (q[1] << 8) | q[2]];
    }
  g_object_unref(shot);
  return colours.size();
}

TEST(StatusStripDisplay, DrawnWithoutAPanelLiveWhileOpenAndCtrlQRunsQuit) {
  ASSERT_TRUE(appkit::WindowBackend::available());
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);

  auto item = appkit::StatusBar::system().statusItem(appkit::StatusItem::variableLength);
  item->button()->title = "QIV 42%";
  bool quitRan = false;
  auto row = appkit::MenuItem::make("Downloading", [](appkit::MenuItem&) {});
  auto menu = appkit::Menu::make();
  menu->addItem(row);
  menu->addItem(appkit::MenuItem::separatorItem());
  menu->addItem(appkit::MenuItem::make(
      "Quit", [&](appkit::MenuItem&) { quitRan = true; }, "q"));
  item->menu = menu;
  item->update();

  GtkWidget* strip = nullptr;
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return (strip = mappedPopup(false)) != nullptr; }, 10));
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return showsLabel(strip, "QIV 42%"); }, 10));
  pf::MainLoop::runUntil([] { return false; }, 0.3);
  EXPECT_GT(coloursOnScreenUnder(strip), 2u) << "the strip shows nothing";

  item->button()->performClick();
  GtkWidget* shown = nullptr;
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return (shown = mappedPopup(true)) != nullptr; }, 10));
  EXPECT_EQ(item->menuOpenCount(), 1);
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return showsLabel(shown, "Downloading"); }, 10));

  // A row changes while the menu is open.
  row->title = "Downloaded";
  item->update();
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return showsLabel(mappedPopup(true), "Downloaded"); }, 10));

  // Ctrl+Q, as the Quit row says.
  pf::MainLoop::runUntil([] { return false; }, 0.3);
  const KeyCode control = XKeysymToKeycode(x, XK_Control_L), q = XKeysymToKeycode(x, XK_q);
  XTestFakeKeyEvent(x, control, True, CurrentTime);
  XTestFakeKeyEvent(x, q, True, CurrentTime);
  XTestFakeKeyEvent(x, q, False, CurrentTime);
  XTestFakeKeyEvent(x, control, False, CurrentTime);
  XFlush(x);
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return quitRan; }, 10)) << "Ctrl+Q did nothing";
  EXPECT_TRUE(pf::MainLoop::runUntil([] { return mappedPopup(true) == nullptr; }, 10));

  appkit::StatusBar::system().removeStatusItem(item);
  item.reset();
  pf::MainLoop::runUntil([] { return false; }, 0.2);
  XCloseDisplay(x);
}

// Every label under the widget lays out its text with glyphs of installed fonts (none is drawn
// as the box of a missing glyph).
int unknownGlyphs(GtkWidget* widget) {
  int count = 0;
  if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget))
    count += pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) count += unknownGlyphs(GTK_WIDGET(c->data));
    g_list_free(children);
  }
  return count;
}

// The widest run of the bar's fill colour in one row of what the window shows, in pixels.
int widestFill(GtkWidget* window) {
  GdkPixbuf* shot = screenUnder(window);
  if (!shot) return 0;
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
  int widest = 0;
  for (int row = 0; row < gdk_pixbuf_get_height(shot); ++row) {
    int run = 0;
    for (int col = 0; col < gdk_pixbuf_get_width(shot); ++col) {
      const guchar* q = p + row * stride + col * n;
      // A saturated blue: the fill, whatever the theme draws around it.
      const bool fill = q[2] > 180 && q[2] - q[0] > 100 && q[1] > 90 && q[1] < 180;
      run = fill ? run + 1 : 0;
      widest = std::max(widest, run);
    }
  }
  g_object_unref(shot);
  return widest;
}

// The download row shows how far it got (a quarter of its bar filled), and the footer's lock
// is drawn, not left to a font that has no such glyph.
TEST(StatusStripDisplay, TheProgressRowIsFilledAndTheLockIsDrawn) {
  ASSERT_TRUE(appkit::WindowBackend::available());
  auto item = appkit::StatusBar::system().statusItem(appkit::StatusItem::variableLength);
  item->button()->title = "QIV 25%";
  auto progress = appkit::MenuItem::make();
  progress->view = std::make_shared<int>(0);
  progress->viewSummary = [] {
    appkit::MenuItem::ViewSummary summary;
    summary.fraction = 0.25;
    summary.text = "1 MB of 4 MB (25%)";
    return summary;
  };
  auto footer = appkit::MenuItem::make();
  appkit::AttributedString text("\U0001F512 ", appkit::Font::menuFont(11));
  text.append("On-device", appkit::Font::boldSystemFont(11));
  footer->attributedTitle = text;
  footer->enabled = false;
  auto menu = appkit::Menu::make();
  menu->addItem(progress);
  menu->addItem(appkit::MenuItem::separatorItem());
  menu->addItem(footer);
  item->menu = menu;
  item->update();
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return mappedPopup(false) != nullptr; }, 10));

  item->button()->performClick();
  GtkWidget* shown = nullptr;
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return (shown = mappedPopup(true)) != nullptr; }, 10));
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return showsLabel(shown, "On-device", true); }, 10));
  pf::MainLoop::runUntil([] { return false; }, 0.5);
  GtkWidget* window = gtk_widget_get_toplevel(shown);
  const int filled = widestFill(window);
  EXPECT_GE(filled, 50) << "the bar shows no fill";
  EXPECT_LE(filled, 72) << "more than a quarter filled";
  EXPECT_EQ(unknownGlyphs(shown), 0) << "a glyph no installed font has";

  gtk_menu_popdown(GTK_MENU(shown));
  appkit::StatusBar::system().removeStatusItem(item);
  item.reset();
  pf::MainLoop::runUntil([] { return false; }, 0.2);
}

}  // namespace
