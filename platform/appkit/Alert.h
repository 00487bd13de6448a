#pragma once
// Modal alerts. On a display an alert is a GTK dialog run in a nested main loop, so timers,
// sockets and the status server keep running while it waits. Without a display nobody can
// answer, so the alert takes the answer that changes nothing. Tests answer alerts through a
// responder, or a launched program through TESSALY_ALERT_ANSWERS; the shipped program sets
// neither.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/ControlState.h"

namespace platform::appkit {

enum class AlertStyle { informational, warning, critical };

// The button the user chose: first, second, third… (NSAlertFirstButtonReturn = 1000).
using ModalResponse = long;
inline constexpr ModalResponse NSAlertFirstButtonReturn = 1000;
inline constexpr ModalResponse NSAlertSecondButtonReturn = 1001;
inline constexpr ModalResponse NSAlertThirdButtonReturn = 1002;

class Alert {
 public:
  std::string messageText;
  std::string informativeText;
  AlertStyle alertStyle = AlertStyle::warning;
  std::vector<std::string> buttons;
  bool showsSuppressionButton = false;
  bool suppressed = false;  // the suppression box's state after the alert
  // A check box shown under the texts (the accessory view); whoever answers the alert may
  // change its state, which the caller reads afterwards.
  struct CheckBox {
    std::string title;
    ControlState state = ControlState::off;
  };
  std::optional<CheckBox> accessoryCheckBox;
  // The answer when no one can be asked (no display): the answer that changes nothing. Absent,
  // it is the last button, which by convention declines.
  std::optional<ModalResponse> responseWithoutDisplay;
  // That answer: also the one a dialog closed without a button gives.
  ModalResponse declineResponse() const;

  void addButton(std::string title) { buttons.push_back(std::move(title)); }
  // Brings the application forward and shows the alert modally; the first button is the
  // affirmative answer and the default. Without buttons the alert has one "OK".
  ModalResponse runModal();
};

// Tests: answers alerts instead of showing them. The responder gets the alert and returns
// the answer (it may change the check boxes).
using AlertResponder = std::function<ModalResponse(Alert&)>;
void setAlertResponder(AlertResponder responder);
// Every alert shown since the last call (for tests and the demo's log).
std::vector<Alert> takeShownAlerts();

// Internal to the layer: the dialog on a display; nullopt when none can be shown here.
std::optional<ModalResponse> runAlertDialog(Alert& alert);
// Internal to the layer: the application is ending; alerts still open close with the answer
// that changes nothing, so that none holds the process.
void dismissAlertDialogs();

}  // namespace platform::appkit
