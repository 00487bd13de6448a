#pragma once
// Stops the program when it cannot go on (its own resources are missing or broken).
#include <string>

namespace tessaly {

// Writes "Fatal error: " and the message to the system log and standard error, then aborts.
[[noreturn]] void fatalError(const std::string& message);

}  // namespace tessaly
