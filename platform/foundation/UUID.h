#pragma once
#include <string>

namespace platform::foundation {
// A fresh random (version 4) UUID in its standard upper-case text form, 8-4-4-4-12.
std::string makeUUIDString();
}  // namespace platform::foundation
