// Process entry: hands the arguments to the application framework.
#include "platform/appkit/Application.h"
#include "platform/appkit/SystemDesktop.h"
#include "platform/ax/SystemAccessibility.h"

namespace tessaly {
std::shared_ptr<platform::appkit::ApplicationDelegate> makeAppDelegate();
}

int main(int argc, char** argv) {
  // Other applications are the real desktop's here, reached through its accessibility bus and
  // the window system; tests keep the simulated one.
  platform::ax::useSystemAccessibility();
  platform::appkit::useSystemDesktop();
  // Without a window manager, the accessibility bus is what says which window became active.
  platform::ax::setWindowActivationListener(platform::appkit::windowActivatedByAccessibility);
  platform::appkit::setDelegateFactory(&tessaly::makeAppDelegate);
  return platform::appkit::NSApplicationMain(argc, argv);
}
