#include "core/Hardware.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/ModelFiles.h"
#include "core/ModelTestSupport.h"
#include "support/TempHome.h"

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

// Free bytes of the volume holding `path`, as the disk itself reports them.
std::int64_t freeOn(const std::filesystem::path& path) {
  struct statvfs volume {};
  if (::statvfs(path.c_str(), &volume) != 0) return -1;
  return static_cast<std::int64_t>(volume.f_bavail * volume.f_frsize);
}

TEST(Hardware, FreeBytesOfTheDiskTheModelsGoTo) {
  // The data folder on a disk of its own (a memory file system here), the home folder on
  // another: the room that counts is where the model will be written.
  const std::filesystem::path other = "/dev/shm";
  testing::TempHome home;
  struct stat homeDisk {
  }, otherDisk{};
  if (::stat(home.path().c_str(), &homeDisk) != 0 || ::stat(other.c_str(), &otherDisk) != 0 ||
      homeDisk.st_dev == otherDisk.st_dev)
    GTEST_SKIP() << "no second disk beside the home folder";
  const auto data = other / ("tessaly-hardware-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  testing::ScopedEnv dataHome("XDG_DATA_HOME", data.c_str());
  resetModelsDirForTesting();
  Hardware::setMachineForTesting(std::nullopt);
  const std::int64_t there = freeOn(other), here = freeOn(home.path());
  const std::int64_t seen = Hardware::freeBytes();
  std::filesystem::remove_all(data);
  resetModelsDirForTesting();
  ASSERT_GT(std::llabs(there - here), 256 << 20) << "the two disks have about the same room";
  EXPECT_LT(std::llabs(seen - there), 64 << 20) << "models' disk " << there << ", home " << here;
}

}  // namespace
}  // namespace tessaly
