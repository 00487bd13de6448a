#include "platform/foundation/ByteCountFormatter.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace platform::foundation {
namespace {

// `value` with at most `digits` fraction digits, trailing zeros and a bare point removed;
// to_chars keeps the C locale out of it.
std::string fixed(double value, int digits) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  std::string out(buffer, ec == std::errc() ? end : buffer);
  if (out.find('.') != std::string::npos) {
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
  }
  return out;
}

}  // namespace

std::string formatByteCountFileStyle(std::int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  std::string sign = bytes < 0 ? "-" : "";
  double magnitude = std::fabs(static_cast<double>(bytes));
  if (magnitude < 1000) {
    auto whole = static_cast<std::int64_t>(magnitude);
    return sign + std::to_string(whole) + (whole == 1 ? " byte" : " bytes");
  }
  static const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  int unit = 0;
  double value = magnitude / 1000.0;
  // Move up a unit when rounding would show 1000 of the current one.
  auto digitsFor = [](int u) { return u == 0 ? 0 : (u == 1 ? 1 : 2); };
  while (unit < 5) {
    double scale = std::pow(10.0, digitsFor(unit));
    if (std::round(value * scale) / scale < 1000.0) break;
    value /= 1000.0;
    ++unit;
  }
  return sign + fixed(value, digitsFor(unit)) + " " + kUnits[unit];
}

}  // namespace platform::foundation
