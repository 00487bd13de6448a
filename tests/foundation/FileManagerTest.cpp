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

  EXPECT_EQ(pf::files::volumeHolding("/proc/self")->mountPoint, fs::path("/proc"));
  EXPECT_EQ(pf::files::volumeHolding("/")->mountPoint, fs::path("/"));
}

// The mount table's sources, and which of them are disk images: loop devices backed by a file.
TEST(FileManager, MountSourcesAndDiskImages) {
  TempDir dir;
  fs::path sys = dir.path() / "sys";
  fs::create_directories(sys / "block" / "loop0" / "loop");
  std::ofstream(sys / "block" / "loop0" / "loop" / "backing_file") << "/home/me/Down loads/A.img\n";
  fs::create_directories(sys / "block" / "loop1" / "loop");  // detached: no backing file
  std::ofstream(dir.path() / "mountinfo") << "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                             "22 21 0:5 / /proc rw - proc proc rw\n"
                                             "30 21 7:0 / /media/me/My\\040Image rw - ext4 /dev/loop0 rw\n"
                                             "31 21 7:1 / /media/me/Gone rw - ext4 /dev/loop1 rw\n"
                                             "32 21 8:17 / /media/me/STICK rw - vfat /dev/sdb1 rw\n"
                                             "33 32 7:0 / /media/me/STICK/inner rw - ext4 /dev/loop0 rw\n";
  pf::files::setMountTableForTesting(dir.path() / "mountinfo", sys);
  auto volumes = pf::files::mountedVolumes();
  // The mount nearest above a path holds it: an image mounted inside a stick's folder.
  auto holding = pf::files::volumeHolding("/media/me/STICK/inner/Tessaly.app");
  auto stick = pf::files::volumeHolding("/media/me/STICK/innerX");
  pf::files::setMountTableForTesting({}, {});
  ASSERT_TRUE(holding && stick);
  EXPECT_EQ(holding->mountPoint, fs::path("/media/me/STICK/inner"));
  EXPECT_TRUE(holding->backingFile);
  EXPECT_EQ(stick->source, "/dev/sdb1");
  ASSERT_EQ(volumes.size(), 5u);
  EXPECT_EQ(volumes[1].mountPoint, fs::path("/media/me/My Image"));
  EXPECT_EQ(volumes[1].source, "/dev/loop0");
  EXPECT_EQ(volumes[1].backingFile, fs::path("/home/me/Down loads/A.img"));
  EXPECT_EQ(volumes[2].backingFile, std::nullopt);
  EXPECT_EQ(volumes[3].source, "/dev/sdb1");
  EXPECT_EQ(volumes[3].backingFile, std::nullopt);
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
