#pragma once
// The Accessibility layer's backend on the system's accessibility bus.
#include <memory>

#include "platform/ax/Backend.h"

namespace platform::atspi {

std::shared_ptr<ax::detail::Backend> makeBackend();

}  // namespace platform::atspi
