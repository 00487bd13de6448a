#pragma once
// Posted key events on the real desktop: typed with XTest, and only while the keyboard focus is
// in a window of the process they are for, so a key meant for one application never lands in
// another. The modifiers the user holds are let go for the press and held again after it.
#include <memory>

#include "platform/quartz/KeyEventBackend.h"

namespace platform::x11 {

// Gives no event access without an X server or without the XTest extension.
std::shared_ptr<quartz::KeyEventBackend> makeX11KeyEvents();

}  // namespace platform::x11
