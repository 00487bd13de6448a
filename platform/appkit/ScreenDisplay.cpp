// The screen list from GDK: monitors, their work areas and the primary one, followed through
// the display's own notices (monitors added and removed, the root resized, the work-area
// property of the root changed), never by polling.
#include "platform/appkit/ScreenDisplay.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/appkit/Screen.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowBackend.h"

// Last: Xlib's macros must not meet the layer's headers.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace platform::appkit {

namespace pf = platform::foundation;

namespace {

pf::CGRect rect(const GdkRectangle& r) { return pf::CGRectMake(r.x, r.y, r.width, r.height); }

void scheduleRead();

void onMonitorNotify(GObject*, GParamSpec*, gpointer) { scheduleRead(); }

void readMonitors(GdkDisplay* display) {
  int count = gdk_display_get_n_monitors(display);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (!primary && count > 0) primary = gdk_display_get_monitor(display, 0);
  std::vector<GdkMonitor*> order;
  if (primary) order.push_back(primary);
  for (int i = 0; i < count; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i); m && m != primary) order.push_back(m);
  // Without a window manager that publishes a work area, GDK makes one up from the root's
  // size, which cuts monitors away from the root's origin short; all of a monitor is then left
  // to windows.
  bool published = true;
  if (GDK_IS_X11_DISPLAY(display))
    published = gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                                    gdk_atom_intern_static_string("_NET_WORKAREA"));
  std::vector<Screen::RootMonitor> monitors;
  for (GdkMonitor* m : order) {
    // A monitor's geometry or work area may change on its own, without the list changing.
    if (!g_object_get_data(G_OBJECT(m), "tessaly-watched")) {
      g_object_set_data(G_OBJECT(m), "tessaly-watched", GINT_TO_POINTER(1));
      g_signal_connect(m, "notify::geometry", G_CALLBACK(onMonitorNotify), nullptr);
      g_signal_connect(m, "notify::workarea", G_CALLBACK(onMonitorNotify), nullptr);
    }
    GdkRectangle g, w;
    gdk_monitor_get_geometry(m, &g);
    if (published)
      gdk_monitor_get_workarea(m, &w);
    else
      w = g;
    monitors.push_back({rect(g), rect(w)});
  }
  Screen::setScreensFromRoot(monitors);
}

guint& pendingRead() {
  static guint id = 0;
  return id;
}

gboolean readNow(gpointer) {
  pendingRead() = 0;
  if (GdkDisplay* display = gdk_display_get_default()) readMonitors(display);
  // Frames stay in screen coordinates; where they land on the root follows the new layout.
  for (const auto& window : Window::windows())
    if (WindowBackend* backend = window->backend()) backend->sync();
  return G_SOURCE_REMOVE;
}

// GDK tells of one change in several notices (a monitor removed, another added, the list
// changed); they are read once, after the last of them.
void scheduleRead() {
  if (!pendingRead()) pendingRead() = g_idle_add_full(G_PRIORITY_HIGH_IDLE, readNow, nullptr, nullptr);
}

void onDisplayMonitor(GdkDisplay*, GdkMonitor*, gpointer) { scheduleRead(); }
void onScreenChanged(GdkScreen*, gpointer) { scheduleRead(); }

// Whether compositing is on decides how windows with clear parts are shaped.
void onCompositedChanged(GdkScreen*, gpointer) {
  for (const auto& window : Window::windows())
    if (WindowBackend* backend = window->backend()) backend->sync();
}

GdkFilterReturn onRootEvent(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* xe = static_cast<XEvent*>(native);
  if (xe->type != PropertyNotify) return GDK_FILTER_CONTINUE;
  auto* display = static_cast<GdkDisplay*>(data);
  const char* name = gdk_x11_get_xatom_name_for_display(display, xe->xproperty.atom);
  if (name && (std::strcmp(name, "_NET_WORKAREA") == 0 || std::strncmp(name, "_GTK_WORKAREAS", 14) == 0))
    scheduleRead();
  return GDK_FILTER_CONTINUE;
}

}  // namespace

bool watchDisplayScreens() {
  static const bool ready = [] {
    const char* off = std::getenv("TESSALY_NO_DISPLAY");
    if (off && std::strcmp(off, "1") == 0) return false;
    if (!gtk_init_check(nullptr, nullptr)) return false;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    readMonitors(display);
    g_signal_connect(display, "monitor-added", G_CALLBACK(onDisplayMonitor), nullptr);
    g_signal_connect(display, "monitor-removed", G_CALLBACK(onDisplayMonitor), nullptr);
    GdkScreen* screen = gdk_display_get_default_screen(display);
    g_signal_connect(screen, "monitors-changed", G_CALLBACK(onScreenChanged), nullptr);
    g_signal_connect(screen, "size-changed", G_CALLBACK(onScreenChanged), nullptr);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(onCompositedChanged), nullptr);
    if (GDK_IS_X11_DISPLAY(display)) {
      // The window manager publishes the work area as a property of the root window.
      GdkWindow* root = gdk_screen_get_root_window(screen);
      gdk_window_set_events(
          root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
      gdk_window_add_filter(root, onRootEvent, display);
    }
    return true;
  }();
  return ready;
}

}  // namespace platform::appkit
