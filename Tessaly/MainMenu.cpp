// What the main interface file does: the application gets one AppDelegate as its delegate, and
// the app window comes up once the application's run loop runs.
#include "AppDelegate.h"
#include "core/AppWindow.h"
#include "platform/foundation/Clock.h"

namespace tessaly {
std::shared_ptr<platform::appkit::ApplicationDelegate> makeAppDelegate() {
  platform::foundation::mainAsync([] {
    // Kept for the life of the process (closing the window only orders it out); never torn
    // down at exit, after the toolkit it lives in.
    static auto* window = new std::shared_ptr<AppWindow>(AppWindow::load());
    (void)window;
  });
  return std::make_shared<AppDelegate>();
}
}  // namespace tessaly
