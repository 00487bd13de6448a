/*
 * Answers questions about a process by reading its files under /proc afresh on each call. A file
 * that can't be opened, because the process is gone or belongs to someone else, gives an absent
 * value, or false for processAlive.
 */
#include "platform/x11/Processes.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace platform::x11 {

namespace {

std::filesystem::path procFile(std::int32_t pid, const char* name) {
  return std::filesystem::path("/proc") / std::to_string(pid) / name;
}

std::optional<std::string> readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Files in /proc report a size of zero, so this reads to the end instead of asking for the
  // length.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

bool processAlive(std::int32_t pid) {
  if (pid <= 0) return false;
  auto stat = readAll(procFile(pid, "stat"));
  if (!stat) return false;
  // The state follows the parenthesised name, which may itself hold parentheses.
  auto close = stat->rfind(')');
  // In "42 (a) b) S 1" the last parenthesis closes the name, and the state "S" is two characters
  // on.
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

std::optional<std::filesystem::path> processExecutable(std::int32_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(procFile(pid, "exe"), ec);
  if (ec || target.empty()) return std::nullopt;
  // A program replaced on disk while it runs reads " (deleted)".
  auto s = target.string();
  constexpr std::string_view deleted = " (deleted)";
  if (s.size() > deleted.size() && s.ends_with(deleted)) target = s.substr(0, s.size() - deleted.size());
  return target;
}

std::optional<std::string> processArgument0(std::int32_t pid) {
  auto all = readAll(procFile(pid, "cmdline"));
  // Kernel threads and zombies have an empty command line.
  if (!all || all->empty()) return std::nullopt;
  // Arguments are separated by null bytes, so the C string ends after the first.
  return std::string(all->c_str());
}

std::optional<std::string> processEnvironment(std::int32_t pid, std::string_view name) {
  auto all = readAll(procFile(pid, "environ"));
  if (!all) return std::nullopt;
  std::string_view rest(*all);
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    // Requiring "=" right after the name keeps "PATH" from matching "PATHS=x". A variable set to
    // nothing gives an empty string, not an absent value.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> processShortName(std::int32_t pid) {
  auto comm = readAll(procFile(pid, "comm"));
  if (!comm) return std::nullopt;
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return comm;
}

}  // namespace platform::x11
