/*
 * Turns numbers into text for display. Percentages go through ICU and follow the given locale;
 * byte counts are put together here with fixed English unit names and a point as decimal
 * separator, except for the file style with all units, which is passed on to
 * formatByteCountFileStyle.
 */
#include "platform/foundation/NumberFormatter.h"

#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "platform/foundation/ByteCountFormatter.h"

namespace platform::foundation {

// ICU's percent style multiplies by 100, so 0.25 is shown as 25 percent. Gives nothing when ICU
// reports a failure.
std::optional<std::string> formatPercent(double value, const std::string& localeIdentifier,
                                         int maximumFractionDigits) {
  UErrorCode status = U_ZERO_ERROR;
  UNumberFormat* format = unum_open(UNUM_PERCENT, nullptr, 0, localeIdentifier.c_str(), nullptr, &status);
  if (U_FAILURE(status) || !format) return std::nullopt;
  unum_setAttribute(format, UNUM_MAX_FRACTION_DIGITS, maximumFractionDigits);
  std::vector<UChar> buffer(64);
  status = U_ZERO_ERROR;
  int32_t length =
      unum_formatDouble(format, value, buffer.data(), static_cast<int32_t>(buffer.size()), nullptr, &status);
  // On overflow ICU still returns the full length, so a second pass with that size fits. The
  // status must be reset first, because ICU calls do nothing when handed a failed one.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    buffer.resize(static_cast<std::size_t>(length) + 1);
    status = U_ZERO_ERROR;
    length = unum_formatDouble(format, value, buffer.data(), static_cast<int32_t>(buffer.size()), nullptr,
                               &status);
  }
  unum_close(format);
  if (U_FAILURE(status)) return std::nullopt;
  // One UTF-16 unit needs at most three bytes in UTF-8.
  std::string out(static_cast<std::size_t>(length) * 3 + 4, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, buffer.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

namespace {
std::string fixed(double value, int digits) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  std::string out(buffer, ec == std::errc() ? end : buffer);
  // Trims only after a point, so "1.50" becomes "1.5" and "1.0" becomes "1", but "100" keeps its
  // zeros.
  if (out.find('.') != std::string::npos) {
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
  }
  return out;
}
}  // namespace

std::string formatByteCount(std::int64_t bytes, ByteCountStyle style, unsigned allowedUnits) {
  if (style == ByteCountStyle::file && allowedUnits == useAll) return formatByteCountFileStyle(bytes);
  if (bytes == 0) return "Zero KB";
  static const char* kNames[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  static const int kDigits[] = {0, 0, 1, 2, 2, 2, 2};
  const double base = style == ByteCountStyle::memory ? 1024.0 : 1000.0;
  std::string sign = bytes < 0 ? "-" : "";
  double magnitude = std::fabs(static_cast<double>(bytes));
  int smallest = -1, chosen = -1;
  for (int unit = 0; unit < 7; ++unit) {
    if (!(allowedUnits & (1u << unit))) continue;
    if (smallest < 0) smallest = unit;
    double value = magnitude / std::pow(base, unit);
    double scale = std::pow(10.0, kDigits[unit]);
    // Tests the rounded value, and the largest allowed unit that passes wins. With base 1000,
    // 960000 bytes is 0.96 MB, which rounds to 1.0, so it reads "1 MB" rather than "960 KB".
    if (std::round(value * scale) / scale >= 1.0) chosen = unit;
  }
  if (smallest < 0) smallest = 0;
  // Nothing reached 1, so the smallest allowed unit is used: 300 bytes with only MB allowed gives
  // "0 MB".
  if (chosen < 0) chosen = smallest;
  double value = magnitude / std::pow(base, chosen);
  if (chosen == 0) {
    auto whole = static_cast<std::int64_t>(magnitude);
    return sign + std::to_string(whole) + (whole == 1 ? " byte" : " bytes");
  }
  return sign + fixed(value, kDigits[chosen]) + " " + kNames[chosen];
}

}  // namespace platform::foundation
