// The About panel drawn for a person: a GTK about window with the name, the version and build,
// the icon and the copyright line of the bundle.
#include <gtk/gtk.h>

#include "platform/appkit/AboutPanel.h"
#include "platform/appkit/GtkPresent.h"
#include "platform/appkit/WindowBackend.h"

namespace platform::appkit {

// Fills and shows a single About window that lives for the whole process. The first call creates
// it, and later calls rewrite its fields from the panel and bring it forward again. Returns false,
// with nothing drawn, when no window backend is available.
bool showAboutWindow(const AboutPanel& panel) {
  if (!WindowBackend::available()) return false;
  static GtkWidget* window = nullptr;
  if (!window) {
    window = gtk_about_dialog_new();
    g_signal_connect(window, "response", G_CALLBACK(gtk_widget_hide), nullptr);
    // Hiding on close stops GTK's default destruction, which would leave the static pointer
    // dangling for the next call.
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  }
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(window);
  gtk_about_dialog_set_program_name(about, panel.applicationName.c_str());
  std::string version = panel.version;
  // Version "1.2" with applicationVersion "45" gives "1.2 (45)"; equal values are shown once.
  if (!panel.applicationVersion.empty() && panel.applicationVersion != panel.version)
    version += " (" + panel.applicationVersion + ")";
  gtk_about_dialog_set_version(about, version.c_str());
  gtk_about_dialog_set_copyright(about, panel.copyright.empty() ? nullptr : panel.copyright.c_str());
  GdkPixbuf* logo = panel.icon.empty()
                        ? nullptr
                        : gdk_pixbuf_new_from_file_at_scale(panel.icon.c_str(), 96, 96, TRUE, nullptr);
  gtk_about_dialog_set_logo(about, logo);
  if (logo) {
    gtk_window_set_icon(GTK_WINDOW(window), logo);
    // The dialog holds its own references, so only ours is dropped here.
    g_object_unref(logo);
  }
  gtk_window_set_title(GTK_WINDOW(window), ("About " + panel.applicationName).c_str());
  gtk_widget_show(window);
  presentForUser(GTK_WINDOW(window));
  return true;
}

}  // namespace platform::appkit
