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

// Reads raw characters, so spaces and line ends are kept. A file that can't be opened gives an
// empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Which mounts are volumes, read from a fixture table: the kernel's own file systems and mounts
// inside hidden folders are not; a table without "/" (a chroot, a container) is read all the same.
TEST(FileManager, MountedVolumesSkipTheKernelsOwn) {
  // Each line has the kernel's mountinfo layout, in which a space in a path is written as the
  // octal escape \040. A null mountPoint marks a line that must be skipped without upsetting the
  // others.
  struct Case {
    const char* line;
    const char* mountPoint;
    bool shown;
  } cases[] = {
      {"21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw", "/", true},
      {"22 21 0:5 / /proc rw,nosuid - proc proc rw", "/proc", false},
      {"23 21 0:6 / /sys rw - sysfs sysfs rw", "/sys", false},
      {"24 23 0:7 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw", "/sys/fs/cgroup", false},
      {"25 21 0:8 / /dev/pts rw - devpts devpts rw,gid=5", "/dev/pts", false},
      {"26 21 0:9 / /run rw shared:5 master:1 - tmpfs tmpfs rw", "/run", true},
      {"27 21 0:40 / /home/me/.cache/doc rw - fuse.portal portal rw", "/home/me/.cache/doc", false},
      {"28 21 8:17 / /media/me/My\\040Stick rw - vfat /dev/sdb1 rw", "/media/me/My Stick", true},
      {"29 21 0:41 / /proc/sys/fs/binfmt_misc rw - binfmt_misc binfmt_misc rw", "/proc/sys/fs/binfmt_misc",
       false},
      {"garbage", nullptr, false},
  };
  for (bool withRoot : {true, false}) {
    TempDir dir;
    std::string table;
    // The line starting "21 1 " is the one for "/", left out in the second pass to stand for a
    // container.
    for (const auto& c : cases)
      if (withRoot || std::string(c.line).rfind("21 1 ", 0) != 0) table += std::string(c.line) + "\n";
    std::ofstream(dir.path() / "mountinfo") << table;
    pf::files::setMountTableForTesting(dir.path() / "mountinfo", dir.path() / "sys");
    auto all = pf::files::mountedVolumeURLs(false);
    auto shown = pf::files::mountedVolumeURLs(true);
    auto proc = pf::files::volumeHolding("/proc/self");
    // No other mount in the table lies above /etc, so this has an answer only when "/" is listed.
    auto root = pf::files::volumeHolding("/etc");
    // The real table is put back before the first assertion, so a failing one can't leave the
    // fixture in place for later tests. The results are therefore collected above and checked
    // below.
    pf::files::setMountTableForTesting({}, {});

    std::vector<fs::path> wantAll, wantShown;
    for (const auto& c : cases) {
      if (!c.mountPoint || (!withRoot && std::string(c.mountPoint) == "/")) continue;
      wantAll.push_back(c.mountPoint);
      if (c.shown) wantShown.push_back(c.mountPoint);
    }
    // The lists are compared in order, so mounts must come back in the order of the table.
    EXPECT_EQ(all, wantAll) << "with / " << withRoot;
    EXPECT_EQ(shown, wantShown) << "with / " << withRoot;
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->mountPoint, fs::path("/proc"));
    EXPECT_EQ(root.has_value(), withRoot);
    if (root) EXPECT_EQ(root->mountPoint, fs::path("/"));
  }
}

// The system's own table, whatever it holds: in a chroot or a container "/" may be absent.
TEST(FileManager, TheSystemsMountTableIsReadWithoutAssumingItsContents) {
  auto all = pf::files::mountedVolumeURLs(false);
  auto shown = pf::files::mountedVolumeURLs(true);
  EXPECT_LE(shown.size(), all.size());
  // The filtered list may only leave mounts out, never add one.
  for (const auto& point : shown) EXPECT_NE(std::find(all.begin(), all.end(), point), all.end()) << point;
  EXPECT_EQ(std::find(shown.begin(), shown.end(), fs::path("/proc")), shown.end());
  // What is mounted depends on the machine, so volumeHolding is only asked about mounts the list
  // has shown to exist.
  if (std::find(all.begin(), all.end(), fs::path("/proc")) != all.end()) {
    auto proc = pf::files::volumeHolding("/proc/self");
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->mountPoint, fs::path("/proc"));
  }
  if (std::find(all.begin(), all.end(), fs::path("/")) != all.end()) {
    auto root = pf::files::volumeHolding("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->mountPoint, fs::path("/"));
  }
}

// The mount table's sources, and which of them are disk images: loop devices backed by a file.
TEST(FileManager, MountSourcesAndDiskImages) {
  TempDir dir;
  fs::path sys = dir.path() / "sys";
  fs::create_directories(sys / "block" / "loop0" / "loop");
  // The path ends with a line break that must not become part of it, and holds a space that,
  // unlike in the mount table, is not escaped.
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
  // This name begins with the same letters as the mount "inner" but is a different folder. Mounts
  // must be matched by whole path components, which leaves the stick as the holder.
  auto stick = pf::files::volumeHolding("/media/me/STICK/innerX");
  pf::files::setMountTableForTesting({}, {});
  ASSERT_TRUE(holding && stick);
  EXPECT_EQ(holding->mountPoint, fs::path("/media/me/STICK/inner"));
  // loop0 is mounted twice in the table, and the backing file is found for the inner mount too.
  EXPECT_TRUE(holding->backingFile);
  EXPECT_EQ(stick->source, "/dev/sdb1");
  // Six lines give five volumes, because /proc is left out. The indices below therefore run: "/",
  // My Image, Gone, STICK, inner.
  ASSERT_EQ(volumes.size(), 5u);
  EXPECT_EQ(volumes[1].mountPoint, fs::path("/media/me/My Image"));
  EXPECT_EQ(volumes[1].source, "/dev/loop0");
  EXPECT_EQ(volumes[1].backingFile, fs::path("/home/me/Down loads/A.img"));
  // loop1 has a folder in the fake sys tree but no backing file, so it is not counted as a disk
  // image.
  EXPECT_EQ(volumes[2].backingFile, std::nullopt);
  EXPECT_EQ(volumes[3].source, "/dev/sdb1");
  EXPECT_EQ(volumes[3].backingFile, std::nullopt);
}

TEST(FileManager, CopyKeepsLinksAndModesAndNeverReplaces) {
  TempDir dir;
  fs::path from = dir.path() / "A.app";
  fs::create_directories(from / "Contents" / "MacOS");
  std::ofstream(from / "Contents" / "MacOS" / "A") << "#!/bin/sh\n";
  // Mode 0700 differs from what a new file would normally get, so the check below fails if only
  // the contents are copied.
  fs::permissions(from / "Contents" / "MacOS" / "A", fs::perms::owner_all);
  fs::create_symlink("MacOS/A", from / "Contents" / "link");
  ASSERT_TRUE(pf::files::copyItem(from, dir.path() / "B.app"));
  EXPECT_EQ(readFile(dir.path() / "B.app" / "Contents" / "MacOS" / "A"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dir.path() / "B.app" / "Contents" / "MacOS" / "A").permissions(),
            fs::perms::owner_all);
  // The link is copied as a link with its relative text, so in the copy it leads to the copy's own
  // file and not back to the original.
  EXPECT_EQ(fs::read_symlink(dir.path() / "B.app" / "Contents" / "link"), "MacOS/A");

  pf::Error error;
  EXPECT_FALSE(pf::files::copyItem(from, dir.path() / "B.app", &error));
  // Here the errno is the error's own code, not one held in an underlying error as with the move
  // functions.
  EXPECT_EQ(error.code, EEXIST);
  fs::create_symlink("nowhere", dir.path() / "dangling");
  // itemExists looks at the name itself, so a link to nowhere counts as an item, and copyItem
  // refuses to write over it.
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
    // The same name is trashed twice, with i inside to tell the two apart. The space and the
    // percent sign are there for the encoded path below.
    fs::path item = dir.path() / "My App%.app";
    fs::create_directories(item);
    std::ofstream(item / "n") << i;
    ASSERT_TRUE(pf::files::trashItem(item, &results[i]));
    EXPECT_FALSE(pf::files::itemExists(item));
  }
  EXPECT_EQ(results[0], trash / "files" / "My App%.app");
  // The number goes after the whole name, extension included, and the first item keeps its place.
  EXPECT_EQ(results[1], trash / "files" / "My App%.app 2");
  EXPECT_EQ(readFile(results[1] / "n"), "1");
  std::string info = readFile(trash / "info" / "My App%.app 2.trashinfo");
  // The folder part is inserted unencoded, so this holds as long as the temporary folder's path
  // has no characters that need escaping.
  std::string encoded = dir.path().string() + "/My%20App%25.app";
  // The info file carries the numbered name, but its Path is the original one without " 2", which
  // is what a restore needs. The date changes from run to run, so only the text before it is
  // compared.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + encoded + "\nDeletionDate=", 0), 0u) << info;
  EXPECT_EQ(info.back(), '\n');

  pf::Error error;
  EXPECT_FALSE(pf::files::trashItem(dir.path() / "missing", nullptr, &error));
  EXPECT_EQ(error.code, ENOENT);
}

}  // namespace
