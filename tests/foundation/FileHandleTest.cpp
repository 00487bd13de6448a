// File handles and file-manager operations against real files in a scratch folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/FileHandle.h"
#include "support/TempHome.h"

namespace pf = platform::foundation;
namespace files = platform::foundation::files;
using tessaly::testing::TempDir;

namespace {

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next call looks at it. Opening truncates, so a second put to the same path replaces what was
// there.
void put(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// Returns an empty string for a missing file as well as for an empty one, so tests that care about
// the difference also ask files::exists.
std::string get(const std::filesystem::path& path) {
  std::ostringstream out;
  out << std::ifstream(path).rdbuf();
  return out.str();
}

TEST(FileHandle, WritingNeverCreatesTheFile) {
  TempDir dir;
  pf::Error error;
  // Append mode is where a create flag would be easiest to slip in, so the missing file is opened
  // with it. The failure has two layers: the Cocoa code on top and the errno beneath.
  EXPECT_FALSE(pf::FileHandle::forWriting(dir.path() / "missing", true, &error));
  EXPECT_EQ(error.domain, pf::NSCocoaErrorDomain);
  EXPECT_EQ(error.code, pf::NSFileNoSuchFileError);
  ASSERT_TRUE(error.underlying);
  EXPECT_EQ(error.underlying->domain, pf::NSPOSIXErrorDomain);
  EXPECT_EQ(error.underlying->code, ENOENT);
  EXPECT_FALSE(files::exists(dir.path() / "missing"));
}

TEST(FileHandle, WriteSeekTruncateRead) {
  TempDir dir;
  auto path = dir.path() / "f";
  put(path, "hello");
  {
    auto handle = pf::FileHandle::forWriting(path);
    ASSERT_TRUE(handle);
    // The new offset is returned, 5 after "hello", and the next write starts there.
    EXPECT_EQ(handle->seekToEnd(), 5u);
    EXPECT_TRUE(handle->write(" world"));
    EXPECT_TRUE(handle->seek(0));
    // Overwrites one byte in place: "hello world" becomes "Jello world", with the rest untouched.
    EXPECT_TRUE(handle->write("J"));
    EXPECT_TRUE(handle->synchronize());
  }
  // The block above has ended, so its handle is gone before the file is read back through a
  // separate stream.
  EXPECT_EQ(get(path), "Jello world");
  auto update = pf::FileHandle::forUpdating(path);
  ASSERT_TRUE(update);
  update->truncateCompat(4);
  // All four bytes come back, so truncating must leave the read position at 0 and not move it to
  // the new end.
  EXPECT_EQ(update->readToEnd(), "Jell");
  pf::FileHandle moved = std::move(*update);
  // The moved-from handle gives up its descriptor, which leaves `moved` as the one owner that
  // closes it.
  EXPECT_EQ(update->fileDescriptor(), -1);
  moved.closeCompat();
  moved.closeCompat();  // twice is harmless
  // On a closed handle this has to do nothing: had it reached the file, the last line would read
  // an empty string and not "Jell". A write on the closed handle reports false.
  moved.truncateCompat(0);
  EXPECT_FALSE(moved.write("x"));
  EXPECT_EQ(get(path), "Jell");
}

// Writers each with a handle of their own, as the log writers open one per line: with append,
// every line lands whole at the end, none overwrites another.
TEST(FileHandle, AppendingWritersNeverOverwriteOrInterleave) {
  TempDir dir;
  auto path = dir.path() / "log";
  put(path, "");
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // A fresh handle starts with no memory of earlier writes. Without append each would begin
        // at offset 0 and write over the first line, so the lines counted below would fall short
        // of 8 * 300 = 2400.
        auto handle = pf::FileHandle::forWriting(path, true);
        // A failed ASSERT in the lambda leaves only that thread's function, not the test; the
        // missing lines then show up in the final count.
        ASSERT_TRUE(handle);
        // The length runs from 10 to 209 and the letter belongs to the thread, so a mixed or cut
        // line can be recognised. For t = 1, i = 2 the body is 10 + (74 + 1) % 200 = 85 times 'b'.
        std::string line = "[" + std::to_string(t) + ":" + std::to_string(i) + "] " +
                           std::string(static_cast<std::size_t>(10 + (i * 37 + t) % 200), 'a' + t) + "\n";
        ASSERT_TRUE(handle->write(line));
        handle->closeCompat();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::istringstream in(get(path));
  std::map<int, int> next;
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[%d:%d] ", &t, &i), 2) << line;
    // The expected body is worked out again from the t and i in the line's own prefix, so the
    // check needs no record of what was written.
    std::string body = line.substr(line.find(' ') + 1);
    EXPECT_EQ(body, std::string(static_cast<std::size_t>(10 + (i * 37 + t) % 200), 'a' + t));
    // A writer's counter starts at 0 when first looked up and goes up by one per line, so a lost,
    // repeated or reordered line fails here.
    EXPECT_EQ(next[t]++, i);  // each writer's lines in its own order
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(FileHandle, FullDiskIsOutOfSpaceWithThePosixErrorUnderneath) {
  // On Linux this device opens normally and fails writes with ENOSPC, so the error comes from
  // write and not from opening.
  auto handle = pf::FileHandle::forWriting("/dev/full");
  ASSERT_TRUE(handle);
  pf::Error error;
  EXPECT_FALSE(handle->write("x", &error));
  EXPECT_EQ(error.domain, pf::NSCocoaErrorDomain);
  EXPECT_EQ(error.code, pf::NSFileWriteOutOfSpaceError);
  ASSERT_TRUE(error.underlying);
  EXPECT_EQ(error.underlying->domain, pf::NSPOSIXErrorDomain);
  EXPECT_EQ(error.underlying->code, ENOSPC);
}

TEST(Files, ErrorFromErrno) {
  // The writing flag chooses between the read and write codes for the same errno: EACCES gives a
  // different code each way. ENOENT gives the same code in both directions, and a full disk has a
  // code of its own.
  struct Case {
    int errnum;
    bool writing;
    std::int64_t code;
  } cases[] = {
      {ENOSPC, true, pf::NSFileWriteOutOfSpaceError}, {EACCES, true, pf::NSFileWriteUnknownError},
      {EEXIST, true, pf::NSFileWriteUnknownError},    {ENOENT, true, pf::NSFileNoSuchFileError},
      {EACCES, false, pf::NSFileReadUnknownError},    {ENOENT, false, pf::NSFileNoSuchFileError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnum);
    pf::Error error = files::errorFromErrno(c.errnum, c.writing);
    EXPECT_EQ(error.domain, pf::NSCocoaErrorDomain);
    EXPECT_EQ(error.code, c.code);
    EXPECT_FALSE(error.description.empty());
    ASSERT_TRUE(error.underlying);
    EXPECT_EQ(error.underlying->domain, pf::NSPOSIXErrorDomain);
    EXPECT_EQ(error.underlying->code, c.errnum);
  }
}

using Move = bool (*)(const std::filesystem::path&, const std::filesystem::path&, pf::Error*);

// The parameter is the function under test, so the flag-based move and the linking fallback must
// both meet the same expectations.
class MoveNoReplace : public ::testing::TestWithParam<Move> {};

TEST_P(MoveNoReplace, MovesOnlyOntoNothing) {
  TempDir dir;
  auto from = dir.path() / "a.json", to = dir.path() / "a.json.taken";
  put(from, "event");
  EXPECT_TRUE(GetParam()(from, to, nullptr));
  EXPECT_FALSE(files::exists(from));
  EXPECT_EQ(get(to), "event");

  // The first move took the source away, so it is made again with other text; the two contents
  // then show which file survived.
  put(from, "second");
  pf::Error error;
  EXPECT_FALSE(GetParam()(from, to, &error));
  ASSERT_TRUE(error.underlying);
  EXPECT_EQ(error.underlying->code, EEXIST);
  // A refused move has to leave both files as they were: the source is not lost and the target is
  // not touched.
  EXPECT_EQ(get(from), "second");
  EXPECT_EQ(get(to), "event");

  // A missing source is told apart from a taken target: the same error object now holds ENOENT
  // where it held EEXIST.
  EXPECT_FALSE(GetParam()(dir.path() / "none", dir.path() / "other", &error));
  EXPECT_EQ(error.underlying->code, ENOENT);
}

// Two readers claim the same file at the same moment: exactly one gets it.
TEST_P(MoveNoReplace, RacingClaimsHaveOneWinner) {
  TempDir dir;
  for (int round = 0; round < 200; ++round) {
    auto from = dir.path() / ("e" + std::to_string(round) + ".json");
    auto to = dir.path() / ("e" + std::to_string(round) + ".json.taken");
    put(from, "x");
    std::atomic<int> ready{0}, wins{0};
    auto claim = [&] {
      ++ready;
      // Each thread spins until the other has started too, so the two moves overlap. Without this
      // the first thread could be done before the second began, and nothing would race.
      while (ready < 2) {
      }
      if (GetParam()(from, to, nullptr)) ++wins;
    };
    std::thread a(claim), b(claim);
    a.join();
    b.join();
    // The loser may find the target taken or the source gone, so its error is not looked at; only
    // the number of successes counts.
    ASSERT_EQ(wins, 1) << "round " << round;
    EXPECT_FALSE(files::exists(from));
    EXPECT_EQ(get(to), "x");
  }
}

INSTANTIATE_TEST_SUITE_P(Files, MoveNoReplace,
                         ::testing::Values(&files::moveNoReplace, &files::moveNoReplaceByLinking));

// Here the two claims have different targets, so neither finds its name taken. Plain linking would
// let both succeed before either removed the source, so the fallback needs some other way to
// settle on one winner.
TEST(Files, LinkingFallbackNeverClaimsOneFileTwiceUnderTwoNames) {
  TempDir dir;
  for (int round = 0; round < 200; ++round) {
    auto from = dir.path() / "f";
    put(from, "x");
    std::atomic<int> ready{0}, wins{0};
    auto claim = [&](const char* name) {
      ++ready;
      while (ready < 2) {
      }
      if (files::moveNoReplaceByLinking(from, dir.path() / name, nullptr)) ++wins;
    };
    std::thread a(claim, "one"), b(claim, "two");
    a.join();
    b.join();
    ASSERT_EQ(wins, 1) << "round " << round;
    // For two bools, not equal means exactly one is true: the file ended up under one name, not
    // both and not neither.
    EXPECT_NE(files::exists(dir.path() / "one"), files::exists(dir.path() / "two"));
    // One of the two is not there and its removal fails, which is ignored; both names must be free
    // for the next round.
    files::remove(dir.path() / "one");
    files::remove(dir.path() / "two");
  }
}

// A file system that refuses the no-replace flag and hard links, each with the errno given
// (0: the call works).
int gRenameErrno = 0, gLinkErrno = 0;
int refusingRename(const char* from, const char* to) {
  // With RENAME_NOREPLACE the kernel itself fails with EEXIST when the target exists, so check and
  // move are one step.
  if (gRenameErrno == 0) return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  // Fails the way a system call does, with errno set and -1 returned, so the caller can't tell it
  // from a real refusal.
  errno = gRenameErrno;
  return -1;
}
int refusingLink(const char* from, const char* to) {
  if (gLinkErrno == 0) return ::link(from, to);
  errno = gLinkErrno;
  return -1;
}

// Installs the refusing calls for its lifetime. The destructor puts the defaults back even when an
// ASSERT leaves the test early, so later tests don't inherit the fakes.
struct RefusingFileSystem {
  RefusingFileSystem(int renameErrno, int linkErrno) {
    gRenameErrno = renameErrno;
    gLinkErrno = linkErrno;
    files::setMoveCallsForTesting({refusingRename, refusingLink});
  }
  ~RefusingFileSystem() { files::setMoveCallsForTesting({}); }
};

TEST(Files, MoveNoReplaceOnFileSystemsThatRefuseTheFlagOrLinks) {
  struct Case {
    int renameErrno, linkErrno;
    bool moves;   // onto nothing
    int failure;  // the error when it doesn't, or onto an existing file
  } cases[] = {
      {0, 0, true, EEXIST},       // the flag works
      {EINVAL, 0, true, EEXIST},  // no flag: linking
      {ENOSYS, 0, true, EEXIST},
      {EINVAL, EPERM, true, EEXIST},    // exFAT, vfat: neither, a plain rename onto nothing
      {EINVAL, ENOTSUP, true, EEXIST},  // FUSE
      {ENOTSUP, EINVAL, true, EEXIST},
      {ENOTSUP, ENOSYS, true, EEXIST},
      {EINVAL, EACCES, false, EACCES},  // a refusal of this link, not of links: no rename
      {EACCES, 0, false, EACCES},       // a refusal of this rename: nothing else is tried
      {EXDEV, 0, false, EXDEV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rename " << c.renameErrno << ", link " << c.linkErrno);
    TempDir dir;
    RefusingFileSystem fileSystem(c.renameErrno, c.linkErrno);
    auto from = dir.path() / "model.gguf.part", to = dir.path() / "model.gguf";
    put(from, "verified");
    pf::Error error;
    EXPECT_EQ(files::moveNoReplace(from, to, &error), c.moves);
    if (c.moves) {
      EXPECT_FALSE(files::exists(from));
      EXPECT_EQ(get(to), "verified");
    } else {
      ASSERT_TRUE(error.underlying);
      EXPECT_EQ(error.underlying->code, c.failure);
      // When the move is refused outright, the source must be whole and no half-made target may
      // remain.
      EXPECT_EQ(get(from), "verified");
      EXPECT_FALSE(files::exists(to));
      // Nothing was moved in these cases, so there is no existing target for the checks below.
      continue;
    }
    // Onto a file that is there: never replaced, whichever call is refused.
    put(from, "second");
    // When both calls are refused, as with EINVAL and EPERM, neither fake ever returns EEXIST. The
    // answer then has to come from the move's own look at the target before the plain rename.
    EXPECT_FALSE(files::moveNoReplace(from, to, &error));
    ASSERT_TRUE(error.underlying);
    EXPECT_EQ(error.underlying->code, c.failure);
    EXPECT_EQ(get(from), "second");
    EXPECT_EQ(get(to), "verified");
    // A dangling link is there too.
    files::remove(to);
    // A check that follows links would find nothing here, and a plain rename would then replace
    // the link. The name itself has to count as taken.
    ASSERT_EQ(::symlink("nowhere", to.c_str()), 0);
    EXPECT_FALSE(files::moveNoReplace(from, to, &error));
    EXPECT_EQ(get(from), "second");
  }
}

TEST(Files, SynchronizeFilesAndFolders) {
  TempDir dir;
  put(dir.path() / "f", "x");
  EXPECT_TRUE(files::synchronize(dir.path() / "f"));
  // Syncing a folder is what makes new or renamed entries in it durable, so a folder path has to
  // be accepted as well as a file.
  EXPECT_TRUE(files::synchronize(dir.path()));
  pf::Error error;
  EXPECT_FALSE(files::synchronize(dir.path() / "missing", &error));
  EXPECT_EQ(error.code, pf::NSFileNoSuchFileError);
}

// Both writes replace the file whole, give a new file its mode and leave no temporary behind.
TEST(Files, AtomicAndDurableWritesReplaceWholeAndLeaveNothingBehind) {
  // The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process.
  mode_t mask = umask(0);
  umask(mask);
  struct Case {
    const char* what;
    bool (*write)(const std::filesystem::path&, std::string_view, pf::Error*);
    // The atomic write follows the process mask: with 022, 0666 becomes 0644. The durable one is
    // given 0600 and must end up with exactly that.
    mode_t mode;
  } cases[] = {
      {"atomic",
       [](const std::filesystem::path& p, std::string_view d, pf::Error* e) {
         return files::writeAtomically(p, d, e);
       },
       static_cast<mode_t>(0666 & ~mask)},
      {"durable",
       [](const std::filesystem::path& p, std::string_view d, pf::Error* e) {
         return files::writeDurably(p, d, e, 0600);
       },
       0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto path = dir.path() / "prefs.json";
    EXPECT_TRUE(c.write(path, "{\"a\":1}", nullptr));
    // The second text is shorter, two bytes after seven, so a write in place without truncation
    // would leave a tail of the first.
    EXPECT_TRUE(c.write(path, "{}", nullptr));
    EXPECT_EQ(files::read(path), "{}");
    auto entries = files::contents(dir.path());
    ASSERT_TRUE(entries);
    // A temporary left in the folder would appear as a second entry.
    EXPECT_EQ(*entries, std::vector<std::filesystem::path>{path});
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.mode);

    pf::Error error;
    // The parent folder is missing, and a write must fail rather than create it.
    EXPECT_FALSE(c.write(dir.path() / "no" / "folder", "x", &error));
    EXPECT_EQ(error.code, pf::NSFileNoSuchFileError);
  }
}

TEST(Files, ReadFolderOperationsSizeAndCapacity) {
  TempDir dir;
  pf::Error error;
  EXPECT_FALSE(files::read(dir.path() / "missing", &error));
  EXPECT_EQ(error.code, pf::NSFileNoSuchFileError);
  EXPECT_FALSE(files::contents(dir.path() / "missing"));

  auto deep = dir.path() / "a" / "b" / "c";
  // The flag says whether missing parents are made. Without it this fails because "a" and "b"
  // don't exist yet.
  EXPECT_FALSE(files::createDirectory(deep, false));
  EXPECT_TRUE(files::createDirectory(deep, true));
  EXPECT_TRUE(files::createDirectory(deep, true));  // already there
  // Without the flag a folder that is already there is an error, while the call above took it as
  // success.
  EXPECT_FALSE(files::createDirectory(deep, false));
  put(deep / "x", "12345");
  put(deep / "y", "");
  EXPECT_FALSE(files::createDirectory(deep / "x", true));  // a file is no folder
  EXPECT_EQ(files::size(deep / "x"), 5u);
  EXPECT_EQ(files::size(deep / "y"), 0u);
  EXPECT_FALSE(files::size(deep / "z"));
  // Vectors compare in order, so the names must come back as x, then y, though a folder's own
  // listing order is not defined.
  EXPECT_EQ(files::contents(deep), (std::vector<std::filesystem::path>{deep / "x", deep / "y"}));

  auto free = files::availableCapacity(dir.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  // None of these folders exist, so the answer has to come from the nearest one above that does.
  EXPECT_TRUE(files::availableCapacity(dir.path() / "not" / "yet"));  // its future volume

  // The folder still holds others and two files, so remove has to take a whole tree.
  EXPECT_TRUE(files::remove(dir.path() / "a"));
  EXPECT_FALSE(files::exists(dir.path() / "a"));
  EXPECT_FALSE(files::remove(dir.path() / "a", &error));
  EXPECT_EQ(error.code, pf::NSFileNoSuchFileError);
}

}  // namespace
