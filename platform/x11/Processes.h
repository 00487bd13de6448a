#pragma once
// What /proc tells of another process of this user.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::x11 {

// False for a process that has ended, including one that is only a zombie now.
bool processAlive(std::int32_t pid);
// The program file (resolved), when readable.
std::optional<std::filesystem::path> processExecutable(std::int32_t pid);
// The first argument it was started with.
std::optional<std::string> processArgument0(std::int32_t pid);
// One variable of its environment as it started.
std::optional<std::string> processEnvironment(std::int32_t pid, std::string_view name);
// The kernel's short name (comm).
std::optional<std::string> processShortName(std::int32_t pid);

}  // namespace platform::x11
