#pragma once
// The running application's choice of desktop: other applications reached through the
// system's accessibility bus, in place of the simulated desktop that unit tests use.
#include <cstdint>
#include <functional>

namespace platform::ax {

// Makes every Accessibility call of this process answer from the accessibility bus. Called once,
// on the main thread, before the application starts; nothing else changes which desktop answers.
void useSystemAccessibility();

// Told the process id of the application whose window the accessibility bus reports as just
// activated, on the main thread. This is the frontmost application's source where no window
// manager tells it. One listener; an empty function removes it. Works once
// useSystemAccessibility has been called.
void setWindowActivationListener(std::function<void(std::int32_t pid)> listener);

}  // namespace platform::ax
