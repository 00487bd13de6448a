// Process entry: hands the arguments to the application framework.
#include "platform/appkit/Application.h"

namespace tessaly {
std::shared_ptr<platform::appkit::ApplicationDelegate> makeAppDelegate();
}

int main(int argc, char** argv) {
  platform::appkit::setDelegateFactory(&tessaly::makeAppDelegate);
  return platform::appkit::NSApplicationMain(argc, argv);
}
