// The status item as a desktop panel meets it: a StatusNotifierWatcher of the test's own on
// the session bus (on a connection of its own, as a panel would be) sees the item register,
// reads its menu over dbusmenu, watches a row change while the menu is open as a download
// goes on; when the watcher leaves, the strip is drawn on the screen instead, and when a
// watcher comes back, the item is its again.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "core/Localization.h"
#include "core/UsageEvents.h"
#include "fixtures/PanelBus.h"
#include "platform/appkit/StatusItem.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace pf = platform::foundation;

using testing::MenuChanges;
using testing::privateConnection;
using testing::rowLabelled;
using testing::Watcher;

std::vector<testing::PanelRow> layout(GDBusConnection* c, const std::string& service) {
  return testing::menuLayout(c, service);
}
std::string stringProperty(GDBusConnection* c, const std::string& service, const char* name) {
  return testing::itemProperty(c, service, name);
}

// The strip, when it is on the screen: its window, mapped, and what it shows there.
GtkWidget* shownStrip() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next)
    if (gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_POPUP &&
        gtk_widget_get_mapped(GTK_WIDGET(w->data)) && !GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(w->data))))
      found = GTK_WIDGET(w->data);
  g_list_free(windows);
  return found;
}

std::size_t coloursOnScreenUnder(GtkWidget* window) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
  const int w = gtk_widget_get_allocated_width(window), h = gtk_widget_get_allocated_height(window);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
  if (!shot) return 0;
  std::map<guint32, int> colours;
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  for (int row = 0; row < gdk_pixbuf_get_height(shot); ++row)
    for (int col = 0; col < gdk_pixbuf_get_width(shot); ++col) {
      const guchar* q = p + row * stride + col * channels;
      ++colours[(q[0] << 16) | (q[1] << 8) | q[2]];
    }
  g_object_unref(shot);
  return colours.size();
}

TEST(StatusItemBusDisplay, RegistersWithThePanelAndKeepsItsMenuLive) {
  testing::TempHome home;
  pf::UserDefaults::resetStandard();
  platform::sim::ScopedDesktop desktop;
  Watcher watcher;
  ASSERT_TRUE(watcher.connection);
  GDBusConnection* panel = privateConnection();  // the panel's reading end

  auto app = std::make_shared<AppDelegate>();
  app->setUpMenu();
  ASSERT_TRUE(app->statusItem);
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !watcher.registered.empty(); }, 20)) << "never registered";
  const std::string service = watcher.registered[0];
  EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-", 0), 0u) << service;
  EXPECT_TRUE(pf::MainLoop::runUntil([] { return shownStrip() == nullptr; }, 10)) << "the strip stays up";

  // The menu as the panel reads it: the status menu's rows, Quit with its shortcut, the check
  // mark on the current model.
  auto rows = layout(panel, service);
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(rowLabelled(rows, "Tessaly"));
  EXPECT_TRUE(rowLabelled(rows, L("safari_app_starting")));
  EXPECT_TRUE(rowLabelled(rows, L("safari_app_model_heading")));
  auto quit = rowLabelled(rows, L("safari_app_quit", {"Tessaly"}));
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->shortcut, (std::vector<std::vector<std::string>>{{"Control", "q"}}));
  int checked = 0, separators = 0;
  for (const auto& r : rows) {
    checked += r.toggle;
    separators += r.type == "separator";
  }
  EXPECT_GE(checked, 1);
  EXPECT_GE(separators, 4);

  // The menu opens (the panel says so), then the download moves on: the progress row's label
  // comes to the panel as a change while the menu stays open.
  MenuChanges changes(panel, service);
  const int openedBefore = app->statusItem->menuOpenCount();
  ASSERT_TRUE(testing::aboutToShow(panel, service));
  EXPECT_EQ(app->statusItem->menuOpenCount(), openedBefore + 1);
  takeAppEvents();
  // What opening changed (rows of quick actions may come and go) reaches the panel first.
  pf::MainLoop::runUntil([] { return false; }, 0.5);

  auto labelHolding = [&](const std::string& part) {
    for (const auto& change : changes.changes())
      if (change.label && change.label->find(part) != std::string::npos) return true;
    return false;
  };
  app->setState(ModelState::downloading(1 << 20, 4 << 20, false), "Downloading");
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return labelHolding("25"); }, 10))
      << "no change reached the panel";
  app->setState(ModelState::downloading(3 << 20, 4 << 20, false), "Downloading");
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return labelHolding("75"); }, 10));
  rows = layout(panel, service);
  bool progressShown = false;
  for (const auto& r : rows)
    progressShown = progressShown || (r.visible && r.label.find("75") != std::string::npos);
  EXPECT_TRUE(progressShown);
  EXPECT_EQ(stringProperty(panel, service, "XAyatanaLabel").find("75"), 0u);
  EXPECT_NE(stringProperty(panel, service, "Title").find("Tessaly"), std::string::npos);

  // The panel goes away: the strip is drawn in its place.
  watcher.leave();
  GtkWidget* strip = nullptr;
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return (strip = shownStrip()) != nullptr; }, 10)) << "no strip";
  pf::MainLoop::runUntil([] { return false; }, 0.3);
  EXPECT_GT(coloursOnScreenUnder(strip), 2u) << "the strip shows nothing";

  // A panel that comes later gets the item, and the strip goes.
  Watcher later;
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !later.registered.empty(); }, 20))
      << "never registered again";
  EXPECT_EQ(later.registered[0], service);
  EXPECT_TRUE(pf::MainLoop::runUntil([] { return shownStrip() == nullptr; }, 10)) << "the strip stays up";
  EXPECT_TRUE(rowLabelled(layout(panel, service), L("safari_app_quit", {"Tessaly"})));

  platform::appkit::StatusBar::system().removeStatusItem(app->statusItem);
  app->statusItem.reset();
  g_dbus_connection_close_sync(panel, nullptr, nullptr);
  g_object_unref(panel);
}

// A panel reads the menu before anyone opened it, and keeps it open while a switch is chosen:
// the switches carry their check boxes from the start, and the every-app row's mark follows the
// choice as a change the panel hears while the menu stays open.
TEST(StatusItemBusDisplay, CheckMarksAreExportedFromTheStartAndFollowAChoice) {
  testing::TempHome home;
  pf::UserDefaults::resetStandard();
  pf::UserDefaults::standard().registerDefaults({{"everyApp", true}});
  platform::sim::ScopedDesktop desktop;
  Watcher watcher;
  ASSERT_TRUE(watcher.connection);
  GDBusConnection* panel = privateConnection();
  auto app = std::make_shared<AppDelegate>();
  app->setUpMenu();
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !watcher.registered.empty(); }, 20)) << "never registered";
  const std::string service = watcher.registered[0];

  auto rows = layout(panel, service);
  auto everyApp = rowLabelled(rows, L("safari_app_every_app"));
  ASSERT_TRUE(everyApp);
  EXPECT_EQ(everyApp->toggleType, "checkmark");
  EXPECT_EQ(everyApp->toggle, 1);
  auto stats = rowLabelled(rows, L("settings_stats_heading"));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->toggleType, "checkmark");
  EXPECT_EQ(stats->toggle, 1);
  auto start = rowLabelled(rows, L("safari_app_open_at_start"));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->toggleType, "checkmark") << "a switch that is off shows its empty check box";
  EXPECT_EQ(start->toggle, 0);
  EXPECT_TRUE(rowLabelled(rows, L("safari_app_about", {"Tessaly"})));

  ASSERT_TRUE(testing::aboutToShow(panel, service));
  pf::MainLoop::runUntil([] { return false; }, 0.5);
  MenuChanges changes(panel, service);
  ASSERT_TRUE(testing::clickRow(panel, service, everyApp->id));
  auto unchecked = [&] {
    for (const auto& change : changes.changes())
      if (change.id == everyApp->id && change.toggle == 0) return true;
    return false;
  };
  EXPECT_TRUE(pf::MainLoop::runUntil(unchecked, 10)) << "the panel heard no change of the mark";
  EXPECT_FALSE(pf::UserDefaults::standard().boolForKey("everyApp"));
  EXPECT_EQ(rowLabelled(layout(panel, service), L("safari_app_every_app"))->toggle, 0);

  platform::appkit::StatusBar::system().removeStatusItem(app->statusItem);
  app->statusItem.reset();
  g_dbus_connection_close_sync(panel, nullptr, nullptr);
  g_object_unref(panel);
}

}  // namespace
}  // namespace tessaly
