/*
 * Looks up a key's text and fills it in one left-to-right pass that copies each argument straight
 * to the output, so a % inside an argument is never read as a placeholder.
 */
#include "core/Localization.h"

#include <cstddef>

#include "platform/foundation/Bundle.h"

namespace tessaly {

std::string formatObjects(const std::string& format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t next = 0;  // the argument a plain %@ takes
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    char d = format[i + 1];
    if (d == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (d == '@') {
      // A %@ with no argument left prints nothing, but it still counts.
      if (next < args.size()) out += args[next];
      ++next;
      ++i;
      continue;
    }
    // Positional: %<n>$@
    std::size_t j = i + 1;
    std::size_t n = 0;
    // The bound on n keeps a long run of digits from overflowing. For "%2$@" n becomes 2, so
    // args[1] is written.
    while (j < format.size() && format[j] >= '0' && format[j] <= '9' && n < 1000)
      n = n * 10 + (format[j++] - '0');
    if (j > i + 1 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@' && n >= 1) {
      if (n - 1 < args.size()) out += args[n - 1];
      i = j + 1;
      continue;
    }
    out += c;  // not a placeholder this formatter knows: kept as written
  }
  return out;
}

std::string L(const std::string& key, const std::vector<std::string>& args) {
  auto text = platform::foundation::Bundle::main().localizedString(key);
  return formatObjects(text ? *text : key, args);
}

}  // namespace tessaly
