#include "platform/x11/ToolkitClipboard.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/foundation/Clock.h"

namespace platform::x11 {

namespace {

GdkDisplay* x11Display() {
  if (!foundation::isMainThread()) return nullptr;
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display) ? display : nullptr;
}

}  // namespace

bool toolkitOwnsSelection(const std::string& selection) {
  GdkDisplay* display = x11Display();
  if (!display) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  Window owner = XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str()));
  if (owner == None) return false;
  // The toolkit also knows other programs' windows it once talked to (requestors of its own
  // copies) as foreign windows; only a window of its own means the copy is ours.
  GdkWindow* window = gdk_x11_window_lookup_for_display(display, owner);
  return window && gdk_window_get_window_type(window) != GDK_WINDOW_FOREIGN;
}

std::optional<std::string> readToolkitSelection(const std::string& selection, const std::string& target) {
  GdkDisplay* display = x11Display();
  if (!display) return std::nullopt;
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, gdk_atom_intern(selection.c_str(), FALSE));
  // The owner is in this process: the toolkit hands the data over without a nested wait.
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target.c_str(), FALSE));
  if (!data) return std::nullopt;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  std::optional<std::string> out;
  if (bytes && length >= 0)
    out.emplace(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  gtk_selection_data_free(data);
  return out;
}

}  // namespace platform::x11
