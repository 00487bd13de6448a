// What the main interface file does: the application gets one AppDelegate as its delegate.
#include "AppDelegate.h"

namespace tessaly {
std::shared_ptr<platform::appkit::ApplicationDelegate> makeAppDelegate() { return std::make_shared<AppDelegate>(); }
}  // namespace tessaly
