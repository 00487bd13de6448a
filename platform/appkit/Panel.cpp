/*
 * Ties a panel's floating flag to its window level.
 */
#include "platform/appkit/Panel.h"

namespace platform::appkit {

void Panel::setFloatingPanel(bool floating) {
  floating_ = floating;
  setLevel(floating ? WindowLevels::floating : WindowLevels::normal);
}

bool Panel::canBecomeKeyWindow() const {
  // An explicit false also wins over Window's rule.
  if (canBecomeKey) return *canBecomeKey;
  return Window::canBecomeKeyWindow();
}

}  // namespace platform::appkit
