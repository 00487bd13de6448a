#pragma once
// The simulated desktop's side of the backend seam.
#include <memory>

#include "platform/ax/Backend.h"

namespace platform::ax::detail {

std::shared_ptr<Backend> makeSimBackend();

}  // namespace platform::ax::detail
