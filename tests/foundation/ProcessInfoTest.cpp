// The process's view of the system: the configured macOS version, memory and processors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/ProcessInfo.h"
#include "support/TempHome.h"

namespace pf = platform::foundation;

namespace {

// The ProcessInfo object is shared by the whole test program, so a version set in one test would
// show in the next. Resetting at both ends keeps each test independent, and the variable is
// removed because it outlives the test as well.
class ProcessInfoVersion : public ::testing::Test {
 protected:
  void SetUp() override { pf::ProcessInfo::processInfo().resetOperatingSystemVersion(); }
  void TearDown() override {
    unsetenv("TESSALY_MACOS_VERSION");
    pf::ProcessInfo::processInfo().resetOperatingSystemVersion();
  }
};

TEST_F(ProcessInfoVersion, ReadsTheEnvironmentAndFallsBackToTheDefault) {
  // Two or three numbers joined by dots are accepted. Other text is refused as a whole and gives
  // 15.0.0: "14.x" does not become 14.0.0, and a fourth number is not simply dropped.
  struct Case {
    const char* text;  // nullptr: unset
    int major, minor, patch;
  } cases[] = {
      {nullptr, 15, 0, 0}, {"14.2", 14, 2, 0},  {"13.6.7", 13, 6, 7}, {"26.0", 26, 0, 0},
      {"14", 15, 0, 0},    {"", 15, 0, 0},      {"14.x", 15, 0, 0},   {"14.2.1.9", 15, 0, 0},
      {"-1.0", 15, 0, 0},  {" 14.2", 15, 0, 0}, {"14.", 15, 0, 0},
  };
  for (const auto& c : cases) {
    if (c.text)
      setenv("TESSALY_MACOS_VERSION", c.text, 1);
    else
      unsetenv("TESSALY_MACOS_VERSION");
    // There is no reset between cases, so the variable has to be read anew on each call while no
    // version has been set.
    auto v = pf::ProcessInfo::processInfo().operatingSystemVersion();
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    EXPECT_EQ(v.majorVersion, c.major);
    EXPECT_EQ(v.minorVersion, c.minor);
    EXPECT_EQ(v.patchVersion, c.patch);
  }
}

TEST_F(ProcessInfoVersion, SetVersionWinsOverTheEnvironmentUntilReset) {
  auto& info = pf::ProcessInfo::processInfo();
  setenv("TESSALY_MACOS_VERSION", "14.0", 1);
  info.setOperatingSystemVersion({13, 5, 0});
  EXPECT_EQ(info.operatingSystemVersion().majorVersion, 13);
  EXPECT_TRUE(info.isOperatingSystemAtLeast({13, 5, 0}));
  EXPECT_TRUE(info.isOperatingSystemAtLeast({13, 4, 9}));
  // The parts compare in order: 13 against 12 decides here, although both 9s are larger than 5 and
  // 0.
  EXPECT_TRUE(info.isOperatingSystemAtLeast({12, 9, 9}));
  EXPECT_FALSE(info.isOperatingSystemAtLeast({13, 5, 1}));
  EXPECT_FALSE(info.isOperatingSystemAtLeast({14, 0, 0}));
  info.resetOperatingSystemVersion();
  // The variable was there all along; the reset only uncovers it, giving 14 instead of 13.
  EXPECT_EQ(info.operatingSystemVersion().majorVersion, 14);
}

TEST(ProcessInfo, MemoryProcessorsAndIdentifierComeFromTheSystem) {
  auto& info = pf::ProcessInfo::processInfo();
  std::uint64_t pages = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES));
  std::uint64_t pageSize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // The installed memory: at least what the kernel manages, and what the blocks show.
  EXPECT_GE(info.physicalMemory(), pages * pageSize);
  // The same folder and fallback must give the same answer, so this holds on machines with and
  // without memory blocks.
  EXPECT_EQ(info.physicalMemory(), pf::installedMemory("/sys/devices/system/memory", pages * pageSize));
  EXPECT_GE(info.activeProcessorCount(), 1);
  // Configured processors include those that are offline, so this is an upper bound and not an
  // equality.
  EXPECT_LE(info.activeProcessorCount(), static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_EQ(info.processIdentifier(), getpid());
}

// Memory block folders laid out as the kernel shows them, with what each should count for.
TEST(ProcessInfo, InstalledMemoryCountsTheOnlineBlocks) {
  namespace fs = std::filesystem;
  // Lies between one block (134,217,728) and 56 blocks (7,516,192,768), so the result tells
  // whether the blocks or this fallback answered.
  constexpr std::uint64_t kManaged = 7'000'000'000;  // what firmware and graphics leave over
  // 128 MiB, which is the 8000000 in the block size files read as hexadecimal.
  constexpr std::uint64_t kBlock = 128ull << 20;
  struct Block {
    // A null name stands for a numbered memory folder, named when the files are written.
    const char* name;
    const char* online;  // nullptr: no such file
    const char* state;
  };
  struct Case {
    const char* what;
    bool folder;
    const char* blockSize;  // nullptr: no such file
    std::vector<Block> blocks;
    std::uint64_t expected;
  };
  std::vector<Block> eightGiB;
  for (int i = 0; i < 64; ++i) eightGiB.push_back({nullptr, "1\n", "online\n"});
  std::vector<Block> someOffline = eightGiB;
  for (int i = 0; i < 8; ++i) someOffline[i] = {nullptr, "0\n", "offline\n"};
  // Without an online file the state text decides, and "going-offline" must not count: 64 - 4
  // leaves 60 blocks.
  std::vector<Block> stateOnly;
  for (int i = 0; i < 64; ++i)
    stateOnly.push_back({nullptr, nullptr, i < 4 ? "going-offline\n" : "online\n"});
  // In the overflow row two blocks of 2^64 - 1 bytes would wrap to 2^64 - 2. That is still more
  // than kManaged, so the comparison with the managed size cannot catch it; the overflow itself
  // must be noticed.
  const Case cases[] = {
      {"all online", true, "8000000\n", eightGiB, 64 * kBlock},
      {"0x prefix", true, "0x8000000\n", eightGiB, 64 * kBlock},
      {"some offline", true, "8000000\n", someOffline, 56 * kBlock},
      {"state files alone", true, "8000000\n", stateOnly, 60 * kBlock},
      {"no memory folder", false, nullptr, {}, kManaged},
      {"no block size", true, nullptr, eightGiB, kManaged},
      {"block size not hexadecimal", true, "128M\n", eightGiB, kManaged},
      {"block size empty", true, "\n", eightGiB, kManaged},
      {"block size zero", true, "0\n", eightGiB, kManaged},
      {"no blocks", true, "8000000\n", {}, kManaged},
      {"none online", true, "8000000\n", {{nullptr, "0\n", "offline\n"}}, kManaged},
      {"fewer than managed", true, "8000000\n", {{nullptr, "1\n", "online\n"}}, kManaged},
      {"strangers are no blocks",
       true,
       "8000000\n",
       {{"memoryx", "1\n", nullptr}, {"power", "1\n", nullptr}, {"memory", "1\n", nullptr}},
       kManaged},
      {"overflow",
       true,
       "ffffffffffffffff\n",
       {{nullptr, "1\n", nullptr}, {nullptr, "1\n", nullptr}},
       kManaged},
  };
  for (const auto& c : cases) {
    tessaly::testing::TempDir dir;
    // A folder below the temporary one, so that the "no memory folder" case can leave it out.
    fs::path root = dir.path() / "memory";
    if (c.folder) {
      fs::create_directories(root);
      if (c.blockSize) std::ofstream(root / "block_size_bytes") << c.blockSize;
      // A plain file among the blocks whose text says online; it must not be counted.
      std::ofstream(root / "auto_online_blocks") << "online\n";
      int index = 0;
      for (const auto& b : c.blocks) {
        // Numbers go up in threes (memory0, memory3, memory6), so blocks must be found by listing
        // the folder and not by counting up from zero.
        fs::path block = root / (b.name ? std::string(b.name) : "memory" + std::to_string(index++ * 3));
        fs::create_directories(block);
        if (b.online) std::ofstream(block / "online") << b.online;
        if (b.state) std::ofstream(block / "state") << b.state;
      }
    }
    EXPECT_EQ(pf::installedMemory(root, kManaged), c.expected) << c.what;
  }
}

}  // namespace
