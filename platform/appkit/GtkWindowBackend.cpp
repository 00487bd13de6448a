// The display backend of windows: not drawn yet in this version.
#include "platform/appkit/WindowBackend.h"

namespace platform::appkit {

std::unique_ptr<WindowBackend> WindowBackend::make(Window&) { return nullptr; }
bool WindowBackend::available() { return false; }

}  // namespace platform::appkit
