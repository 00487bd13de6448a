// What Tessaly hands the keeper of the user's clipboard: a list of targets that comes back
// exactly, bytes of every kind included, and anything else refused rather than half read.
#include <gtest/gtest.h>

#include "platform/x11/SelectionKeeper.h"

namespace {

using platform::x11::decodeKept;
using platform::x11::encodeKept;
using platform::x11::KeptTarget;

TEST(SelectionKeeper, TargetsComeBackExactly) {
  std::vector<KeptTarget> targets = {
      {"UTF8_STRING", "UTF8_STRING", "caf\xc3\xa9"},
      {"image/png", "image/png", std::string("\x89PNG\0\r\n\x1a\n", 9)},
      {"text/html", "text/html", ""},
  };
  EXPECT_EQ(decodeKept(encodeKept(targets)), targets);
  EXPECT_EQ(decodeKept(encodeKept({})), std::vector<KeptTarget>{});
}

TEST(SelectionKeeper, MalformedInputIsRefused) {
  const std::string good = encodeKept({{"STRING", "STRING", "words"}});
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"nothing", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"bytes after the end", good + "x"},
      {"a count larger than the input", std::string("\xff\xff\xff\xff\x00\x00\x00\x00", 8)},
      {"a length past the end",
       std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\xff\xff\0\0\0\0\0\0", 8)},
      {"an empty target name", encodeKept({{"", "STRING", "words"}})},
  };
  for (auto& c : cases) EXPECT_FALSE(decodeKept(c.input)) << c.name;
}

}  // namespace
