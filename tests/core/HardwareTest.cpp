#include "core/Hardware.h"

#include <gtest/gtest.h>

#include "core/ModelTestSupport.h"

namespace tessaly {
namespace {
using testing::entry;
using testing::ScopedCatalog;

constexpr std::uint64_t GiB = 1ull << 30;

TEST(Hardware, MemoryRoundsHalvesAwayFromZeroAndSetsTheTiers) {
  const struct {
    std::uint64_t bytes;
    std::int64_t gb, tier;
  } cases[] = {
      {16 * GiB, 16, 1},
      {8 * GiB, 8, 0},
      {23 * GiB / 2, 12, 1},  // 11.5 GiB
      {76 * GiB / 10, 8, 0},
      {15 * GiB / 2, 8, 0},
      {11 * GiB + GiB / 2 - 1, 11, 0},
      {64 * GiB, 64, 1},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hardware::memoryGBFor(c.bytes), c.gb) << c.bytes;
    EXPECT_EQ(Hardware::memoryTierFor(c.gb), c.tier) << c.bytes;
  }
  ScopedCatalog catalog({entry("qwen", 0)}, 64 * GiB);
  EXPECT_EQ(Hardware::memoryTier(), 1);
  EXPECT_EQ(Hardware::tier(), 1);
}

TEST(Hardware, UnsupportedWithLittleMemoryOrWithoutAVX2) {
  EXPECT_TRUE(Hardware::unsupportedFor(7, true));
  EXPECT_FALSE(Hardware::unsupportedFor(8, true));
  EXPECT_TRUE(Hardware::unsupportedFor(16, false));
  EXPECT_FALSE(Hardware::unsupportedFor(16, std::nullopt));  // unknown: memory decides
  EXPECT_TRUE(Hardware::unsupportedFor(4, std::nullopt));
  ScopedCatalog catalog({entry("qwen", 0)}, 76 * GiB / 10, true);
  EXPECT_FALSE(Hardware::unsupported());
  // This machine's processor is readable on x86-64.
  EXPECT_TRUE(Hardware::processorHasAVX2().has_value());
}

TEST(Hardware, RecommendedSmallerAndOffered) {
  ScopedCatalog catalog({entry("qwen", 0), entry("mid", 0, /*alternative=*/true), entry("big", 1),
                         entry("alt", 1, true), entry("huge", 2), entry("hidden", -1)},
                        16 * GiB);
  EXPECT_EQ(Hardware::recommended().id, "big");  // the alternative is never recommended
  EXPECT_EQ(Hardware::smaller(*modelWithID("huge"))->id, "big");
  EXPECT_EQ(Hardware::smaller(*modelWithID("big"))->id, "qwen");
  EXPECT_FALSE(Hardware::smaller(*modelWithID("qwen")));
  EXPECT_TRUE(Hardware::isOffered(*modelWithID("huge")));
  EXPECT_TRUE(Hardware::isOffered(*modelWithID("alt")));
  EXPECT_FALSE(Hardware::isOffered(*modelWithID("hidden")));
}

TEST(Hardware, SmallMachinesAndOddCatalogs) {
  ScopedCatalog catalog({entry("tiny", -1), entry("qwen", 1), entry("big", 2)}, 8 * GiB);
  // No entry fits tier 0: the base entry stands in.
  EXPECT_EQ(Hardware::recommended().id, "qwen");
  EXPECT_FALSE(Hardware::isOffered(*modelWithID("big")));
  EXPECT_TRUE(Hardware::isOffered(*modelWithID("qwen")));
  // A tier -1 entry is never a step-down target; big's step-down must be offered here.
  EXPECT_EQ(Hardware::smaller(*modelWithID("big"))->id, "qwen");
  EXPECT_FALSE(Hardware::smaller(*modelWithID("qwen")));
}

TEST(Hardware, FreeBytesOfTheHomeVolume) {
  Hardware::setMachineForTesting(std::nullopt);
  EXPECT_GT(Hardware::freeBytes(), 0);
}

}  // namespace
}  // namespace tessaly
