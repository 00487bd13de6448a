// The status item where no panel hosts tray items (no StatusNotifierWatcher on this test's
// session bus): the strip is drawn on the screen, its menu opens, shows a row's change while
// open, and Ctrl+Q pressed through XTest runs the row that says so.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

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

bool showsLabel(GtkWidget* widget, const std::string& text) {
  if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget) && text == gtk_label_get_text(GTK_LABEL(widget)))
    return true;
  if (!GTK_IS_CONTAINER(widget)) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  bool found = false;
  for (GList* c = children; c && !found; c = c->next) found = showsLabel(GTK_WIDGET(c->data), text);
  g_list_free(children);
  return found;
}

std::size_t coloursOnScreenUnder(GtkWidget* window) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, gtk_widget_get_allocated_width(window),
                                 gtk_widget_get_allocated_height(window));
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

}  // namespace
