/*
 * Encodes an argument in two passes whose order matters: Exec quoting first, then the string-value
 * escapes over that result, which a reader undoes in reverse.
 */
#include "platform/services/DesktopEntryExec.h"

namespace platform::services {

namespace {
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";

// Every string value of a desktop entry is one line with backslash escapes.
std::string escapedValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}
}  // namespace

std::string desktopExecArgument(std::string_view argument) {
  bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
  std::string exec;
  if (quote) exec += '"';
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    // Applies quoted or not, as % is not in `reserved`: 50% becomes 50%%.
    if (c == '%') exec += '%';
    exec += c;
  }
  if (quote) exec += '"';
  // Doubles the backslashes added above too: a$b is first "a\$b", then "a\\$b" in the file.
  return escapedValue(exec);
}

}  // namespace platform::services
