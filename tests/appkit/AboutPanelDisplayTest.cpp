// The About panel on a real display: a window that shows the bundle's name, version and icon,
// and comes forward again (one window) when asked twice.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/appkit/AboutPanel.h"
#include "platform/foundation/MainLoop.h"

namespace {
namespace pf = platform::foundation;

std::vector<GtkWidget*> aboutWindows() {
  std::vector<GtkWidget*> out;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_ABOUT_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
      out.push_back(GTK_WIDGET(w->data));
  g_list_free(windows);
  return out;
}

TEST(AboutPanelDisplay, AWindowWithTheBundlesNameVersionAndIcon) {
  platform::appkit::takeShownAboutPanels();
  platform::appkit::orderFrontStandardAboutPanel();
  platform::appkit::orderFrontStandardAboutPanel();
  ASSERT_TRUE(pf::MainLoop::runUntil([] { return !aboutWindows().empty(); }, 10));
  auto windows = aboutWindows();
  ASSERT_EQ(windows.size(), 1u);
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(windows[0]);
  EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Tessaly");
  EXPECT_EQ(std::string(gtk_about_dialog_get_version(about)).rfind("1.0.0", 0), 0u);
  EXPECT_NE(gtk_about_dialog_get_logo(about), nullptr);
  auto shown = platform::appkit::takeShownAboutPanels();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].icon.filename(), "MenuBarIcon.png");
  gtk_widget_hide(windows[0]);
}

}  // namespace
