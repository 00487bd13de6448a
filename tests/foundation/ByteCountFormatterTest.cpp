/*
 * Checks file-style byte counts in steps of 1000: whole KB, MB to one decimal, GB to two, with
 * trailing zeros dropped.
 */
#include "platform/foundation/ByteCountFormatter.h"

#include <gtest/gtest.h>

namespace {
using platform::foundation::formatByteCountFileStyle;

TEST(ByteCountFormatter, FileStyle) {
  // Rounding can move the unit: 999'499 stays at 999 KB, while 999'500 would round to 1000 KB and
  // becomes 1 MB.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {532, "532 bytes"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {15'400, "15 KB"},
      {999'499, "999 KB"},
      {999'500, "1 MB"},
      {15'300'000, "15.3 MB"},
      {1'117'320'736, "1.12 GB"},
      {4'683'074'240, "4.68 GB"},
      {6'500'000'000, "6.5 GB"},
      {7'000'000'000, "7 GB"},
      {2'000'000'000'000, "2 TB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(formatByteCountFileStyle(bytes), text) << bytes;
}

}  // namespace
