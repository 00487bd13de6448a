#pragma once
// The state of a check box or of a menu item's check mark.
namespace platform::appkit {

enum class ControlState { off, on, mixed };

}  // namespace platform::appkit
