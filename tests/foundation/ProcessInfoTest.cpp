// The process's view of the system: the configured macOS version, memory and processors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/foundation/ProcessInfo.h"

namespace pf = platform::foundation;

namespace {

class ProcessInfoVersion : public ::testing::Test {
 protected:
  void SetUp() override { pf::ProcessInfo::processInfo().resetOperatingSystemVersion(); }
  void TearDown() override {
    unsetenv("TESSALY_MACOS_VERSION");
    pf::ProcessInfo::processInfo().resetOperatingSystemVersion();
  }
};

TEST_F(ProcessInfoVersion, ReadsTheEnvironmentAndFallsBackToTheDefault) {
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
  EXPECT_TRUE(info.isOperatingSystemAtLeast({12, 9, 9}));
  EXPECT_FALSE(info.isOperatingSystemAtLeast({13, 5, 1}));
  EXPECT_FALSE(info.isOperatingSystemAtLeast({14, 0, 0}));
  info.resetOperatingSystemVersion();
  EXPECT_EQ(info.operatingSystemVersion().majorVersion, 14);
}

TEST(ProcessInfo, MemoryProcessorsAndIdentifierComeFromTheSystem) {
  auto& info = pf::ProcessInfo::processInfo();
  std::uint64_t pages = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES));
  std::uint64_t pageSize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(info.physicalMemory() / (1 << 20), pages * pageSize / (1 << 20));
  EXPECT_GE(info.activeProcessorCount(), 1);
  EXPECT_LE(info.activeProcessorCount(), static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_EQ(info.processIdentifier(), getpid());
}

}  // namespace
