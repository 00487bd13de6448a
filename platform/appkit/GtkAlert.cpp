// An alert drawn for a person: a GTK message dialog with the alert's texts, its buttons in the
// order given (the first is the default), its check boxes, run modally in a nested main loop.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <vector>

#include "platform/appkit/Alert.h"
#include "platform/appkit/GtkPresent.h"
#include "platform/appkit/WindowBackend.h"

namespace platform::appkit {
namespace {

// Runs an alert as a blocking GTK dialog and turns the response into a modal answer, writing the
// check box states back into the alert. Running dialogs are listed in gOpenDialogs, through which
// dismissAlertDialogs can end them from code called inside the nested loop. The About panel shares
// presentForUser.
GtkMessageType messageType(AlertStyle style) {
  switch (style) {
    case AlertStyle::informational:
      return GTK_MESSAGE_INFO;
    case AlertStyle::critical:
      return GTK_MESSAGE_ERROR;
    case AlertStyle::warning:
      break;
  }
  return GTK_MESSAGE_WARNING;
}

// Dialogs now inside gtk_dialog_run, outermost first. The pointers are not owned: runAlertDialog
// adds and removes them.
std::vector<GtkWidget*> gOpenDialogs;

}  // namespace

// Answers each open dialog as if its window had been closed, so its runAlertDialog call returns
// the decline response. Nested dialogs unwind from the innermost outwards. The loop walks a copy,
// so changes to the list cannot invalidate it.
void dismissAlertDialogs() {
  for (GtkWidget* dialog : std::vector<GtkWidget*>(gOpenDialogs))
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
}

void presentForUser(GtkWindow* window) {
  // Gives GDK_CURRENT_TIME when no event is being handled, for example when a timer raises the
  // alert.
  guint32 time = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
  // Null until the window is realized, so callers show the window first; otherwise the server time
  // cannot be asked for.
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (time == GDK_CURRENT_TIME && native && GDK_IS_X11_WINDOW(native)) time = gdk_x11_get_server_time(native);
#endif
  gtk_window_present_with_time(window, time);
}

std::optional<ModalResponse> runAlertDialog(Alert& alert) {
  if (!WindowBackend::available()) return std::nullopt;
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, messageType(alert.alertStyle),
                                             GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
  if (!alert.informativeText.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), alert.messageText.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Response ids 1, 2, 3… stand for the first, second, third button.
  for (std::size_t i = 0; i < alert.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<gint>(i + 1));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 1);

  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GtkWidget* accessory = nullptr;
  if (alert.accessoryCheckBox) {
    accessory = gtk_check_button_new_with_label(alert.accessoryCheckBox->title.c_str());
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(accessory),
                                 alert.accessoryCheckBox->state == ControlState::on);
    gtk_box_pack_start(GTK_BOX(area), accessory, FALSE, FALSE, 0);
  }
  GtkWidget* suppression = nullptr;
  if (alert.showsSuppressionButton) {
    suppression = gtk_check_button_new_with_label("Do not show this message again");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(suppression), alert.suppressed);
    gtk_box_pack_start(GTK_BOX(area), suppression, FALSE, FALSE, 0);
  }
  gtk_widget_show_all(dialog);
  // Null when the alert has no buttons.
  if (GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1))
    gtk_widget_grab_focus(first);
  presentForUser(GTK_WINDOW(dialog));

  gOpenDialogs.push_back(dialog);
  // Blocks here while other handlers keep running, and one of them may open a further alert. GTK's
  // own responses are negative, so they cannot collide with button ids.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gOpenDialogs.erase(std::remove(gOpenDialogs.begin(), gOpenDialogs.end(), dialog), gOpenDialogs.end());
  // The check boxes are read before the dialog is destroyed, and whatever the response was, so a
  // declined alert also keeps their state.
  if (accessory)
    alert.accessoryCheckBox->state =
        gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(accessory)) ? ControlState::on : ControlState::off;
  if (suppression) alert.suppressed = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(suppression));
  gtk_widget_destroy(dialog);

  // Closed without a button (Escape, the window's close box): the answer that changes nothing.
  if (response < 1 || response > static_cast<gint>(alert.buttons.size())) return alert.declineResponse();
  // Response 1 gives NSAlertFirstButtonReturn itself, response 3 that value plus 2.
  return NSAlertFirstButtonReturn + response - 1;
}

}  // namespace platform::appkit
