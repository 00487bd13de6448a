/*
 * Connects the general accessibility entry points to the bus: one installs its backend, the other
 * passes the activation listener on.
 */
#include "platform/ax/SystemAccessibility.h"

#include "platform/atspi/AtspiBackend.h"
#include "platform/atspi/Events.h"

namespace platform::ax {

void useSystemAccessibility() { detail::setBackend(atspi::makeBackend()); }

void setWindowActivationListener(std::function<void(std::int32_t pid)> listener) {
  atspi::setActivationListener(std::move(listener));
}

}  // namespace platform::ax
