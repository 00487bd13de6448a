#pragma once
// Number formatting by locale (ICU), and byte counts in the platform's other styles.
#include <cstdint>
#include <optional>
#include <string>

namespace platform::foundation {

// NumberFormatter with numberStyle .percent: 0.42 gives "42%" in English. The locale is an
// identifier such as "en" or "de_CH"; absent when ICU cannot format for it.
std::optional<std::string> formatPercent(double value, const std::string& localeIdentifier,
                                         int maximumFractionDigits = 0);

// ByteCountFormatter's count styles and allowed units.
enum class ByteCountStyle { file, memory };  // decimal (1 KB = 1000 bytes) / binary (1024)
enum ByteCountUnits : unsigned {
  useBytes = 1,
  useKB = 2,
  useMB = 4,
  useGB = 8,
  useTB = 16,
  usePB = 32,
  useEB = 64,
  useAll = 0xffff
};
// Like formatByteCountFileStyle but with the style's base and only the allowed units: the
// largest allowed unit that leaves a value of at least 1, else the smallest allowed one.
std::string formatByteCount(std::int64_t bytes, ByteCountStyle style, unsigned allowedUnits = useAll);

}  // namespace platform::foundation
