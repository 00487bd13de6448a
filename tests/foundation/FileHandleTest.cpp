// File handles and file-manager operations against real files in a scratch folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

void put(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string get(const std::filesystem::path& path) {
  std::ostringstream out;
  out << std::ifstream(path).rdbuf();
  return out.str();
}

TEST(FileHandle, WritingNeverCreatesTheFile) {
  TempDir dir;
  pf::Error error;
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
    EXPECT_EQ(handle->seekToEnd(), 5u);
    EXPECT_TRUE(handle->write(" world"));
    EXPECT_TRUE(handle->seek(0));
    EXPECT_TRUE(handle->write("J"));
    EXPECT_TRUE(handle->synchronize());
  }
  EXPECT_EQ(get(path), "Jello world");
  auto update = pf::FileHandle::forUpdating(path);
  ASSERT_TRUE(update);
  update->truncateCompat(4);
  EXPECT_EQ(update->readToEnd(), "Jell");
  pf::FileHandle moved = std::move(*update);
  EXPECT_EQ(update->fileDescriptor(), -1);
  moved.closeCompat();
  moved.closeCompat();  // twice is harmless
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
        auto handle = pf::FileHandle::forWriting(path, true);
        ASSERT_TRUE(handle);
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
    std::string body = line.substr(line.find(' ') + 1);
    EXPECT_EQ(body, std::string(static_cast<std::size_t>(10 + (i * 37 + t) % 200), 'a' + t));
    EXPECT_EQ(next[t]++, i);  // each writer's lines in its own order
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(FileHandle, FullDiskIsOutOfSpaceWithThePosixErrorUnderneath) {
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

class MoveNoReplace : public ::testing::TestWithParam<Move> {};

TEST_P(MoveNoReplace, MovesOnlyOntoNothing) {
  TempDir dir;
  auto from = dir.path() / "a.json", to = dir.path() / "a.json.taken";
  put(from, "event");
  EXPECT_TRUE(GetParam()(from, to, nullptr));
  EXPECT_FALSE(files::exists(from));
  EXPECT_EQ(get(to), "event");

  put(from, "second");
  pf::Error error;
  EXPECT_FALSE(GetParam()(from, to, &error));
  ASSERT_TRUE(error.underlying);
  EXPECT_EQ(error.underlying->code, EEXIST);
  EXPECT_EQ(get(from), "second");
  EXPECT_EQ(get(to), "event");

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
      while (ready < 2) {
      }
      if (GetParam()(from, to, nullptr)) ++wins;
    };
    std::thread a(claim), b(claim);
    a.join();
    b.join();
    ASSERT_EQ(wins, 1) << "round " << round;
    EXPECT_FALSE(files::exists(from));
    EXPECT_EQ(get(to), "x");
  }
}

INSTANTIATE_TEST_SUITE_P(Files, MoveNoReplace,
                         ::testing::Values(&files::moveNoReplace, &files::moveNoReplaceByLinking));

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
    EXPECT_NE(files::exists(dir.path() / "one"), files::exists(dir.path() / "two"));
    files::remove(dir.path() / "one");
    files::remove(dir.path() / "two");
  }
}

TEST(Files, WriteAtomicallyReplacesWholeAndLeavesNothingBehind) {
  TempDir dir;
  auto path = dir.path() / "prefs.json";
  EXPECT_TRUE(files::writeAtomically(path, "{\"a\":1}"));
  EXPECT_TRUE(files::writeAtomically(path, "{}"));
  EXPECT_EQ(files::read(path), "{}");
  auto entries = files::contents(dir.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, std::vector<std::filesystem::path>{path});
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  pf::Error error;
  EXPECT_FALSE(files::writeAtomically(dir.path() / "no" / "folder", "x", &error));
  EXPECT_EQ(error.code, pf::NSFileNoSuchFileError);
}

TEST(Files, ReadFolderOperationsSizeAndCapacity) {
  TempDir dir;
  pf::Error error;
  EXPECT_FALSE(files::read(dir.path() / "missing", &error));
  EXPECT_EQ(error.code, pf::NSFileNoSuchFileError);
  EXPECT_FALSE(files::contents(dir.path() / "missing"));

  auto deep = dir.path() / "a" / "b" / "c";
  EXPECT_FALSE(files::createDirectory(deep, false));
  EXPECT_TRUE(files::createDirectory(deep, true));
  EXPECT_TRUE(files::createDirectory(deep, true));  // already there
  EXPECT_FALSE(files::createDirectory(deep, false));
  put(deep / "x", "12345");
  put(deep / "y", "");
  EXPECT_FALSE(files::createDirectory(deep / "x", true));  // a file is no folder
  EXPECT_EQ(files::size(deep / "x"), 5u);
  EXPECT_EQ(files::size(deep / "y"), 0u);
  EXPECT_FALSE(files::size(deep / "z"));
  EXPECT_EQ(files::contents(deep), (std::vector<std::filesystem::path>{deep / "x", deep / "y"}));

  auto free = files::availableCapacity(dir.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_TRUE(files::availableCapacity(dir.path() / "not" / "yet"));  // its future volume

  EXPECT_TRUE(files::remove(dir.path() / "a"));
  EXPECT_FALSE(files::exists(dir.path() / "a"));
  EXPECT_FALSE(files::remove(dir.path() / "a", &error));
  EXPECT_EQ(error.code, pf::NSFileNoSuchFileError);
}

}  // namespace
