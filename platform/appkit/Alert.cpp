#include "platform/appkit/Alert.h"

#include <mutex>
#include <utility>

#include "platform/foundation/Log.h"

namespace platform::appkit {
namespace {
std::mutex gMutex;
AlertResponder gResponder;
std::vector<Alert> gShown;
}  // namespace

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
  {
    std::lock_guard lock(gMutex);
    responder = gResponder;
  }
  ModalResponse answer = NSAlertFirstButtonReturn;
  if (responder) {
    answer = responder(*this);
  } else {
    // No person can answer here: the alert is logged and takes its default (first) button.
    foundation::systemLog("[alert] " + messageText + " — " + informativeText);
  }
  std::lock_guard lock(gMutex);
  gShown.push_back(*this);
  return answer;
}

}  // namespace platform::appkit
