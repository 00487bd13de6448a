#include "platform/appkit/Alert.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/foundation/Log.h"

namespace platform::appkit {
namespace {
std::mutex gMutex;
AlertResponder gResponder;
std::vector<Alert> gShown;
std::size_t gScriptedUsed = 0;

// TESSALY_ALERT_ANSWERS: the answers of a launched program under test, one per alert in the
// order they come, each a button number from 1, "+" when the check boxes end up ticked and
// "-" when they end up clear ("2", "1+", "2-"). Once they run out, alerts are shown again.
std::optional<ModalResponse> scriptedAnswer(Alert& alert) {
  const char* script = std::getenv("TESSALY_ALERT_ANSWERS");
  if (!script) return std::nullopt;
  std::string text = script;
  std::size_t index = 0, start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (index == gScriptedUsed) {
      ++gScriptedUsed;
      std::string word = text.substr(start, end - start);
      char mark = word.empty() ? 0 : word.back();
      if (mark == '+' || mark == '-') word.pop_back();
      long number = std::strtol(word.c_str(), nullptr, 10);
      if (number < 1 || number > static_cast<long>(alert.buttons.size())) number = 1;
      if (mark) {
        alert.suppressed = alert.showsSuppressionButton && mark == '+';
        if (alert.accessoryCheckBox)
          alert.accessoryCheckBox->state = mark == '+' ? ControlState::on : ControlState::off;
      }
      return NSAlertFirstButtonReturn + number - 1;
    }
    ++index;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

ModalResponse Alert::declineResponse() const {
  if (responseWithoutDisplay) return *responseWithoutDisplay;
  return NSAlertFirstButtonReturn + static_cast<ModalResponse>(buttons.empty() ? 0 : buttons.size() - 1);
}

void setAlertResponder(AlertResponder responder) {
  std::lock_guard lock(gMutex);
  gResponder = std::move(responder);
}

std::vector<Alert> takeShownAlerts() {
  std::lock_guard lock(gMutex);
  return std::exchange(gShown, {});
}

ModalResponse Alert::runModal() {
  if (buttons.empty()) buttons.push_back("OK");
  AlertResponder responder;
  std::optional<ModalResponse> scripted;
  {
    std::lock_guard lock(gMutex);
    responder = gResponder;
    if (!responder) scripted = scriptedAnswer(*this);
  }
  ModalResponse answer;
  if (responder) {
    answer = responder(*this);
  } else if (scripted) {
    answer = *scripted;
  } else if (auto chosen = runAlertDialog(*this)) {
    answer = *chosen;
  } else {
    // No one can answer here: the alert is logged and changes nothing.
    answer = declineResponse();
    foundation::systemLog("[alert] " + messageText + " (no display: answered with button " +
                          std::to_string(answer - NSAlertFirstButtonReturn + 1) + ")");
  }
  std::lock_guard lock(gMutex);
  gShown.push_back(*this);
  return answer;
}

}  // namespace platform::appkit
