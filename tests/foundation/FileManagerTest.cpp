// Mounted volumes, copying a folder tree and the Trash.
#include "platform/foundation/FileManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/TempHome.h"

namespace {
namespace fs = std::filesystem;
namespace pf = platform::foundation;
using tessaly::testing::TempDir;
using tessaly::testing::TempHome;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(FileManager, MountedVolumesSkipTheKernelsOwn) {
  auto all = pf::files::mountedVolumeURLs(false);
  auto shown = pf::files::mountedVolumeURLs(true);
  EXPECT_NE(std::find(shown.begin(), shown.end(), fs::path("/")), shown.end());
  EXPECT_EQ(std::find(shown.begin(), shown.end(), fs::path("/proc")), shown.end());
  EXPECT_NE(std::find(all.begin(), all.end(), fs::path("/proc")), all.end());
  EXPECT_LE(shown.size(), all.size());

  pf::files::setMountedVolumesForTesting(std::vector<fs::path>{"/media/me/Disk"});
  EXPECT_EQ(pf::files::mountedVolumeURLs(), std::vector<fs::path>{"/media/me/Disk"});
  pf::files::setMountedVolumesForTesting(std::nullopt);
  EXPECT_EQ(pf::files::mountedVolumeURLs(true), shown);
}

TEST(FileManager, CopyKeepsLinksAndModesAndNeverReplaces) {
  TempDir dir;
  fs::path from = dir.path() / "A.app";
  fs::create_directories(from / "Contents" / "MacOS");
  std::ofstream(from / "Contents" / "MacOS" / "A") << "#!/bin/sh\n";
  fs::permissions(from / "Contents" / "MacOS" / "A", fs::perms::owner_all);
  fs::create_symlink("MacOS/A", from / "Contents" / "link");
  ASSERT_TRUE(pf::files::copyItem(from, dir.path() / "B.app"));
  EXPECT_EQ(readFile(dir.path() / "B.app" / "Contents" / "MacOS" / "A"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dir.path() / "B.app" / "Contents" / "MacOS" / "A").permissions(),
            fs::perms::owner_all);
  EXPECT_EQ(fs::read_symlink(dir.path() / "B.app" / "Contents" / "link"), "MacOS/A");

  pf::Error error;
  EXPECT_FALSE(pf::files::copyItem(from, dir.path() / "B.app", &error));
  EXPECT_EQ(error.code, EEXIST);
  fs::create_symlink("nowhere", dir.path() / "dangling");
  EXPECT_TRUE(pf::files::itemExists(dir.path() / "dangling"));
  EXPECT_FALSE(pf::files::copyItem(from, dir.path() / "dangling"));
  EXPECT_FALSE(pf::files::copyItem(dir.path() / "missing", dir.path() / "C.app", &error));
  EXPECT_EQ(error.code, ENOENT);
}

TEST(FileManager, TrashKeepsEveryItemAndWhereItWas) {
  TempHome home;
  TempDir dir;
  fs::path trash = home.data() / "Trash";
  fs::path results[2];
  for (int i = 0; i < 2; ++i) {
    fs::path item = dir.path() / "My App%.app";
    fs::create_directories(item);
    std::ofstream(item / "n") << i;
    ASSERT_TRUE(pf::files::trashItem(item, &results[i]));
    EXPECT_FALSE(pf::files::itemExists(item));
  }
  EXPECT_EQ(results[0], trash / "files" / "My App%.app");
  EXPECT_EQ(results[1], trash / "files" / "My App%.app 2");
  EXPECT_EQ(readFile(results[1] / "n"), "1");
  std::string info = readFile(trash / "info" / "My App%.app 2.trashinfo");
  std::string encoded = dir.path().string() + "/My%20App%25.app";
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + encoded + "\nDeletionDate=", 0), 0u) << info;
  EXPECT_EQ(info.back(), '\n');

  pf::Error error;
  EXPECT_FALSE(pf::files::trashItem(dir.path() / "missing", nullptr, &error));
  EXPECT_EQ(error.code, ENOENT);
}

}  // namespace
