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
#include "platform/appkit/StatusItem.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace pf = platform::foundation;

constexpr const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 </interface>
</node>)xml";

GDBusConnection* privateConnection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

// A call whose answer comes while the main loop serves the application (both ends live in
// this process, so a blocking call would wait for itself).
GVariant* call(GDBusConnection* c, const std::string& to, const char* path, const char* interface,
               const char* method, GVariant* params) {
  struct Result {
    GVariant* value = nullptr;
    bool done = false;
  } result;
  g_dbus_connection_call(
      c, to.c_str(), path, interface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      +[](GObject* source, GAsyncResult* r, gpointer data) {
        auto* out = static_cast<Result*>(data);
        out->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), r, nullptr);
        out->done = true;
      },
      &result);
  pf::MainLoop::runUntil([&] { return result.done; }, 20);
  return result.value;
}

struct Row {
  int id = 0;
  std::string label;
  std::string type;
  bool visible = true;
  int toggle = 0;
  std::vector<std::vector<std::string>> shortcut;
};

void collect(GVariant* node, std::vector<Row>& rows) {
  gint32 id;
  GVariant* props;
  GVariant* children;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  Row row;
  row.id = id;
  const char* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text)) row.label = text;
  if (g_variant_lookup(props, "type", "&s", &text)) row.type = text;
  gboolean visible;
  if (g_variant_lookup(props, "visible", "b", &visible)) row.visible = visible;
  g_variant_lookup(props, "toggle-state", "i", &row.toggle);
  if (GVariant* keys = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
    GVariantIter outer;
    g_variant_iter_init(&outer, keys);
    GVariant* combo;
    while ((combo = g_variant_iter_next_value(&outer))) {
      gsize n = 0;
      const gchar** parts = g_variant_get_strv(combo, &n);
      row.shortcut.emplace_back(parts, parts + n);
      g_free(parts);
      g_variant_unref(combo);
    }
    g_variant_unref(keys);
  }
  if (id != 0) rows.push_back(row);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child;
  while (g_variant_iter_next(&iter, "v", &child)) {
    collect(child, rows);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

std::vector<Row> layout(GDBusConnection* c, const std::string& service) {
  std::vector<Row> rows;
  GVariant* reply = call(c, service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return rows;
  guint32 revision;
  GVariant* root;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  collect(root, rows);
  g_variant_unref(root);
  g_variant_unref(reply);
  return rows;
}

std::optional<Row> rowLabelled(const std::vector<Row>& rows, const std::string& label) {
  for (const auto& r : rows)
    if (r.label == label) return r;
  return std::nullopt;
}

std::string stringProperty(GDBusConnection* c, const std::string& service, const char* name) {
  GVariant* reply = call(c, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!reply) return "<none>";
  GVariant* value;
  g_variant_get(reply, "(v)", &value);
  std::string out =
      g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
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

struct Watcher {
  GDBusConnection* connection = privateConnection();
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  guint object = 0;
  std::vector<std::string> registered;

  Watcher() {
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer self) {
          const char* service;
          g_variant_get(params, "(&s)", &service);
          static_cast<Watcher*>(self)->registered.push_back(service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    object = g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0],
                                               &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  // The panel goes away.
  void leave() {
    if (!connection) return;
    g_dbus_connection_unregister_object(connection, object);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    connection = nullptr;
  }
  ~Watcher() {
    leave();
    g_dbus_node_info_unref(info);
  }
};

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
  std::vector<std::string> updatedLabels;
  guint subscription = g_dbus_connection_signal_subscribe(
      panel, nullptr, "com.canonical.dbusmenu", "ItemsPropertiesUpdated", "/MenuBar", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
          gpointer out) {
        GVariantIter* updated;
        GVariantIter* removed;
        g_variant_get(params, "(a(ia{sv})a(ias))", &updated, &removed);
        gint32 id;
        GVariant* props;
        while (g_variant_iter_next(updated, "(i@a{sv})", &id, &props)) {
          const char* label;
          if (g_variant_lookup(props, "label", "&s", &label))
            static_cast<std::vector<std::string>*>(out)->push_back(label);
          g_variant_unref(props);
        }
        g_variant_iter_free(updated);
        g_variant_iter_free(removed);
      },
      &updatedLabels, nullptr);
  const int openedBefore = app->statusItem->menuOpenCount();
  GVariant* shown =
      call(panel, service, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
  ASSERT_TRUE(shown);
  g_variant_unref(shown);
  EXPECT_EQ(app->statusItem->menuOpenCount(), openedBefore + 1);
  takeAppEvents();
  // What opening changed (rows of quick actions may come and go) reaches the panel first.
  pf::MainLoop::runUntil([] { return false; }, 0.5);

  auto labelHolding = [&](const std::string& part) {
    for (const auto& l : updatedLabels)
      if (l.find(part) != std::string::npos) return true;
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
  g_dbus_connection_signal_unsubscribe(panel, subscription);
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

}  // namespace
}  // namespace tessaly
