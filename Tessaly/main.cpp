// Process entry: hands the arguments to the application framework.
#include "platform/appkit/Application.h"
#include "platform/ax/SystemAccessibility.h"
#include "platform/appkit/SystemDesktop.h"

namespace tessaly {
std::shared_ptr<platform::appkit::ApplicationDelegate> makeAppDelegate();
}

int main(int argc, char** argv) {
  // Other applications are reached through the desktop's accessibility bus.
  platform::ax::useSystemAccessibility();
  // Other applications are the real desktop's here; tests keep the simulated one.
  platform::appkit::useSystemDesktop();
  platform::appkit::setDelegateFactory(&tessaly::makeAppDelegate);
  return platform::appkit::NSApplicationMain(argc, argv);
}
