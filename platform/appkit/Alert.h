#pragma once
// Modal alerts. An alert records what it showed; who answers it is pluggable: the GTK backend
// for a person, or a responder that tests and demos install (a script of answers).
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

  void addButton(std::string title) { buttons.push_back(std::move(title)); }
  // Brings the application forward and shows the alert modally; the first button is the
  // affirmative answer. Without buttons the alert has one "OK".
  ModalResponse runModal();
};

// Answers alerts instead of showing them. The responder gets the alert and returns the answer.
using AlertResponder = std::function<ModalResponse(Alert&)>;
void setAlertResponder(AlertResponder responder);
// Every alert shown since the last call (for tests and the demo's log).
std::vector<Alert> takeShownAlerts();

}  // namespace platform::appkit
