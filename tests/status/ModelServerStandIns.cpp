// Weak stand-ins for the model server's supervision, which these tests never reach (the
// choices of model they make are refused, or name the current model, so nothing is switched).
// They only let the program link while the delegate's supervision lives elsewhere; wherever the
// real definitions are linked, those win.
#include "AppDelegate.h"

namespace tessaly {

[[gnu::weak]] void AppDelegate::setState(const ModelState& state, const std::optional<std::string>&) {
  modelState = state;
}
[[gnu::weak]] void AppDelegate::startModel() {}
[[gnu::weak]] void AppDelegate::startServer(const std::filesystem::path&) {}
[[gnu::weak]] void AppDelegate::stopServer() {}

}  // namespace tessaly
