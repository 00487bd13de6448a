// An alert on a real display: a dialog window a person sees (found in the X server's window
// list, its pixels read back), answered by a pointer click through XTest on its second button
// after ticking its check box. The click comes from a timer while the alert runs, so the
// nested main loop is shown serving the rest of the application meanwhile.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/WindowBackend.h"

// Last: Xlib's macros (None, Bool, Status) would rewrite the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {
namespace appkit = platform::appkit;

// Mapped top-level windows named `title`, searched through the whole window tree.
std::optional<Window> windowNamed(Display* x, Window under, const std::string& title) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, under, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    char* name = nullptr;
    if (XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable &&
        XFetchName(x, children[i], &name) && name) {
      if (title == name) found = children[i];
    }
    if (name) XFree(name);
    if (!found) found = windowNamed(x, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

// How many colours the window shows: a drawn dialog has text, buttons and a box.
std::size_t coloursShown(Display* x, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, window, &attributes)) return 0;
  XImage* image = XGetImage(x, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  std::set<unsigned long> colours;
  for (int y = 0; y < attributes.height; y += 2)
    for (int x0 = 0; x0 < attributes.width; x0 += 2) colours.insert(XGetPixel(image, x0, y));
  XDestroyImage(image);
  return colours.size();
}

GtkWidget* shownDialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
      found = GTK_WIDGET(w->data);
  g_list_free(windows);
  return found;
}

// Where on the screen the middle of a widget is.
std::pair<int, int> centreOnScreen(GtkWidget* widget) {
  GtkAllocation box;
  gtk_widget_get_allocation(widget, &box);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), box.width / 2, box.height / 2, &x,
                                   &y);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(widget)), &ox, &oy);
  return {ox + x, oy + y};
}

void click(Display* x, std::pair<int, int> at) {
  XTestFakeMotionEvent(x, -1, at.first, at.second, CurrentTime);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
}

GtkWidget* checkBoxIn(GtkWidget* widget) {
  if (GTK_IS_CHECK_BUTTON(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = checkBoxIn(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

TEST(AlertDisplay, ADialogAnsweredByAClickOnItsSecondButton) {
  ASSERT_TRUE(appkit::WindowBackend::available());
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);

  appkit::Alert alert;
  alert.messageText = "Move the files?";
  alert.informativeText = "They go to the other folder.";
  alert.addButton("Move");
  alert.addButton("Keep");
  alert.addButton("Ask Later");
  alert.accessoryCheckBox = appkit::Alert::CheckBox{"Remember my answer", appkit::ControlState::off};

  struct Seen {
    Display* x;
    std::string title;
    std::optional<Window> window;
    std::size_t colours = 0;
    bool defaultIsFirst = false;
    std::vector<std::string> order;
    int step = 0;
    int ticks = 0;
  } seen{x, alert.messageText};
  // Every 100 ms, from inside the alert's own loop: find it on the screen, tick the box, then
  // click the second button.
  guint timer = g_timeout_add(
      100,
      +[](gpointer data) -> gboolean {
        auto& s = *static_cast<Seen*>(data);
        ++s.ticks;
        GtkWidget* dialog = shownDialog();
        if (!dialog || s.ticks > 300) return G_SOURCE_CONTINUE;
        if (s.step == 0) {
          s.window = windowNamed(s.x, DefaultRootWindow(s.x), s.title);
          if (!s.window) return G_SOURCE_CONTINUE;
          s.colours = coloursShown(s.x, *s.window);
          // Mapped comes before drawn: looked at again until it shows its contents (or for 10 s).
          if (s.colours <= 3 && s.ticks < 100) return G_SOURCE_CONTINUE;
          GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
          s.defaultIsFirst = first && gtk_widget_has_default(first);
          for (int response = 1; response <= 3; ++response)
            if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response))
              s.order.push_back(gtk_button_get_label(GTK_BUTTON(b)));
          click(s.x, centreOnScreen(checkBoxIn(dialog)));
          s.step = 1;
        } else if (s.step == 1) {
          if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(checkBoxIn(dialog)))) return G_SOURCE_CONTINUE;
          click(s.x, centreOnScreen(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 2)));
          s.step = 2;
        }
        return G_SOURCE_CONTINUE;
      },
      &seen);

  const appkit::ModalResponse answer = alert.runModal();
  g_source_remove(timer);

  EXPECT_EQ(answer, appkit::NSAlertSecondButtonReturn);
  ASSERT_TRUE(alert.accessoryCheckBox);
  EXPECT_EQ(alert.accessoryCheckBox->state, appkit::ControlState::on);
  EXPECT_TRUE(seen.window) << "no window of the alert on the screen";
  EXPECT_GT(seen.colours, 3u) << "the dialog's window shows nothing";
  EXPECT_TRUE(seen.defaultIsFirst);
  EXPECT_EQ(seen.order, (std::vector<std::string>{"Move", "Keep", "Ask Later"}));
  EXPECT_EQ(shownDialog(), nullptr) << "the dialog is gone once answered";
  XCloseDisplay(x);
}

// Quitting while an alert waits (SIGTERM, or Quit from the status menu) closes it with the
// answer that changes nothing, so it never holds the ending process.
TEST(AlertDisplay, QuittingClosesAnOpenAlertWithTheAnswerThatChangesNothing) {
  appkit::Alert alert;
  alert.messageText = "Move to the install folder?";
  alert.addButton("Move");
  alert.addButton("Quit");
  guint timer = g_timeout_add(
      100,
      +[](gpointer) -> gboolean {
        if (!shownDialog()) return G_SOURCE_CONTINUE;
        appkit::Application::shared().terminate();
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  EXPECT_EQ(alert.runModal(), appkit::NSAlertSecondButtonReturn);
  g_source_remove(timer);
  EXPECT_EQ(shownDialog(), nullptr);
}

}  // namespace
