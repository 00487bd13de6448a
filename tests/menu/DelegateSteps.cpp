// The model-server steps the menu reaches (the state setter, starting and stopping the model)
// belong to the model supervision. These weak stand-ins let the menu suites link on their own;
// wherever the application's own definitions are linked in, those win.
#include "AppDelegate.h"
#include "core/Localization.h"

namespace tessaly {

__attribute__((weak)) void AppDelegate::setState(const ModelState& state,
                                                 const std::optional<std::string>& text) {
  modelState = state;
  stateText = text.value_or(state.kind == ModelState::Case::starting ? L("safari_app_starting") : "");
  if (stateLine) stateLine->title = stateText;
  refreshStatusButton();
}
__attribute__((weak)) void AppDelegate::startModel() {}
__attribute__((weak)) void AppDelegate::startServer(const std::filesystem::path&) {}
__attribute__((weak)) void AppDelegate::stopServer() {}

}  // namespace tessaly
