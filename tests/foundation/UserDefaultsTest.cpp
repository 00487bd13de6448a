/*
 * Checks a settings store kept in a JSON file: what persists, how values convert, and what happens
 * when the file is damaged. Most tests show persistence by opening another UserDefaults on the
 * same path or reading the file directly. Each write also refreshes a last good copy beside the
 * file. When the file cannot be used, that copy answers, and the next write first moves the bad
 * file to a .corrupt name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "fixtures/FifoInPlace.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TempHome.h"

namespace pf = platform::foundation;
namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, the same as an empty one.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the folder too, since some tests place a file before any UserDefaults has written there.
// The stream closes at the end of the statement, so the text is in place on return.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  // Must stay ahead of path, whose initialiser uses it; members are initialised in the order they
  // are declared.
  tessaly::testing::TempHome home;
  std::string path = (home.path() / "prefs/preferences.json").string();
};

TEST_F(UserDefaultsTest, ValuesPersistAcrossInstancesWithTheirTypes) {
  {
    pf::UserDefaults defaults(path);
    defaults.set("flag", true);
    defaults.set("count", 42);
    defaults.set("ratio", 1.0);
    defaults.set("name", "caf\xC3\xA9");
    defaults.set("list", pf::Array{1, "two"});
    defaults.set("gone", 1);
    defaults.removeObject("gone");
  }
  pf::UserDefaults again(path);
  EXPECT_EQ(again.object("flag"), pf::Value(true));
  EXPECT_EQ(again.object("count"), pf::Value(42));
  EXPECT_EQ(again.object("ratio"), pf::Value(1.0));
  EXPECT_EQ(again.stringForKey("name"), "caf\xC3\xA9");
  EXPECT_EQ(again.object("list"), pf::Value(pf::Array{1, "two"}));
  EXPECT_FALSE(again.object("gone"));
  // Seven calls touched six keys, and "gone" was removed again, which leaves five.
  EXPECT_EQ(again.persistentDomain().size(), 5u);
  auto onDisk = pf::parseJSON(readFile(path));
  ASSERT_TRUE(onDisk && onDisk->isObject());
  EXPECT_EQ(onDisk->integer("count"), 42);
}

TEST_F(UserDefaultsTest, RegisteredDefaultsAnswerButAreNeverWritten) {
  pf::UserDefaults defaults(path);
  defaults.registerDefaults({{"port", 47312}, {"enabled", true}});
  EXPECT_EQ(defaults.integerForKey("port"), 47312);
  defaults.set("port", 5000);
  EXPECT_EQ(defaults.integerForKey("port"), 5000);
  defaults.removeObject("port");
  EXPECT_EQ(defaults.integerForKey("port"), 47312);  // the registered default shows again
  defaults.set("other", "x");
  // The persistent domain holds only values that were set, even after "other" has caused a write.
  EXPECT_FALSE(defaults.persistentDomain().count("enabled"));
  EXPECT_EQ(readFile(path).find("enabled"), std::string::npos);
  EXPECT_TRUE(pf::UserDefaults(path).object("other"));
  EXPECT_FALSE(pf::UserDefaults(path).object("enabled"));
}

TEST_F(UserDefaultsTest, CoercionsOfTheTypedReads) {
  pf::UserDefaults defaults(path);
  defaults.registerDefaults({{"int", 3},
                             {"double", 2.75},
                             {"yes", "YES"},
                             {"text", "12 apples"},
                             {"zero", "0"},
                             {"bool", true},
                             {"big", 1e300}});
  struct Case {
    const char* key;
    bool b;
    std::int64_t i;
    double d;
    std::optional<std::string> s;
  };
  // Numbers are read from the start of a text, so "12 apples" gives 12 and "YES" gives 0 though it
  // is true as a bool. 2.75 is cut to 2. 1e300 does not fit an int64 and gives 0, not the largest
  // integer. A missing key reads as zero but has no string.
  const Case cases[] = {
      {"missing", false, 0, 0, std::nullopt},
      {"int", true, 3, 3, "3"},
      {"double", true, 2, 2.75, "2.75"},
      {"yes", true, 0, 0, "YES"},
      {"text", true, 12, 12, "12 apples"},
      {"zero", false, 0, 0, "0"},
      {"bool", true, 1, 1, "1"},
      {"big", true, 0, 1e300, "1e+300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaults.boolForKey(c.key), c.b) << c.key;
    EXPECT_EQ(defaults.integerForKey(c.key), c.i) << c.key;
    EXPECT_EQ(defaults.doubleForKey(c.key), c.d) << c.key;
    EXPECT_EQ(defaults.stringForKey(c.key), c.s) << c.key;
  }
}

TEST_F(UserDefaultsTest, ValuesJSONCannotHoldAreRefusedAndLaterWritesStillWork) {
  pf::UserDefaults defaults(path);
  // JSON has no NaN. Kept in memory, it would stand in the way of writing any later value, so set
  // refuses it.
  defaults.set("bad", std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(defaults.object("bad"));
  defaults.set("good", 1);
  EXPECT_EQ(pf::UserDefaults(path).integerForKey("good"), 1);
  defaults.set("good", nullptr);  // setting nothing removes the key
  EXPECT_FALSE(pf::UserDefaults(path).object("good"));
}

TEST_F(UserDefaultsTest, ConcurrentWritersLeaveAWholeFile) {
  pf::UserDefaults defaults(path);
  constexpr int kThreads = 8, kWrites = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        // Each thread has a key of its own, so every key must end at 49. A write built from an
        // outdated view of the others would leave a smaller number or no key.
        defaults.set("thread" + pf::formatInt(t), i);
        (void)defaults.integerForKey("thread0");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto onDisk = pf::parseJSON(readFile(path));
  ASSERT_TRUE(onDisk && onDisk->isObject());
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(onDisk->integer("thread" + pf::formatInt(t)), kWrites - 1);
  // No temporary files are left beside it, only the copy of the last good file.
  int entries = 0;
  for (auto& entry : fs::directory_iterator(fs::path(path).parent_path())) (void)entry, ++entries;
  EXPECT_EQ(entries, 2);
  // The copy must follow the very last write, not lag one behind.
  EXPECT_EQ(readFile(pf::UserDefaults::lastGoodPath(path)), readFile(path));
}

TEST_F(UserDefaultsTest, ACorruptFileReadsAsEmptyAndIsMovedAsideBeforeTheNextWrite) {
  // Three kinds of damage: JSON cut short, valid JSON that is no object, and bytes that are not
  // UTF-8.
  for (const std::string& corrupt :
       {std::string("{\"half\": "), std::string("[1,2]"), std::string("\xFF\xFE", 2)}) {
    // Left in place, the earlier round's copy would push this one to another name, .corrupt-2.
    fs::remove(path + ".corrupt");
    fs::remove(pf::UserDefaults::lastGoodPath(path));  // nothing to fall back to
    writeFile(path, corrupt);
    pf::UserDefaults defaults(path);
    EXPECT_TRUE(defaults.persistentDomain().empty());
    EXPECT_EQ(readFile(path), corrupt);  // reading alone changes nothing
    defaults.set("fresh", 1);
    EXPECT_EQ(readFile(path + ".corrupt"), corrupt);
    EXPECT_EQ(pf::UserDefaults(path).integerForKey("fresh"), 1);
  }
}

TEST_F(UserDefaultsTest, ACorruptFileFallsBackToTheLastGoodCopyAndEveryCorruptCopyIsKept) {
  // The user turned things off; a damaged file must not turn them back on.
  {
    pf::UserDefaults defaults(path);
    defaults.set("everyAppEnabled", false);
    defaults.set("model", "gemma-2b");
  }
  // The explicit length keeps the four NUL bytes; without it the text would be empty.
  const std::string corrupt[] = {"{\"everyAppEnabled\": fal", std::string("\0\0\0\0", 4), "[]"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    writeFile(path, corrupt[round]);
    // A new instance each round has to read the damaged file and turn to the copy, which the
    // previous round's write has refreshed.
    pf::UserDefaults defaults(path);
    EXPECT_EQ(defaults.object("everyAppEnabled"), pf::Value(false));
    EXPECT_EQ(defaults.stringForKey("model"), "gemma-2b");
    EXPECT_EQ(readFile(path), corrupt[round]);  // reading alone changes nothing
    // This write must carry the recovered settings into the new file along with "round"; saving
    // the new key alone would lose everyAppEnabled.
    defaults.set("round", round);
    EXPECT_EQ(pf::UserDefaults(path).integerForKey("round"), round);
    EXPECT_EQ(pf::UserDefaults(path).object("everyAppEnabled"), pf::Value(false));
  }
  // Each damaged file has a copy of its own; none was written over.
  EXPECT_EQ(readFile(path + ".corrupt"), corrupt[0]);
  EXPECT_EQ(readFile(path + ".corrupt-2"), corrupt[1]);
  EXPECT_EQ(readFile(path + ".corrupt-3"), corrupt[2]);
}

TEST_F(UserDefaultsTest, WhatIsNoRegularFileIsNeitherWaitedOnNorReplacedUnseen) {
  fs::create_directories(fs::path(path).parent_path());
  {
    // An ordinary write first, so that a last good copy exists before a pipe takes the file's
    // place.
    pf::UserDefaults defaults(path);
    defaults.set("launchAtLogin", false);
  }
  tessaly::testing::FifoInPlace fifo(path);
  ASSERT_TRUE(fifo.made());
  std::optional<pf::UserDefaults> defaults;
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open here would
  // hang whoever reads the settings.
  defaults.emplace(path);
  EXPECT_FALSE(fifo.freedAReader()) << "reading the settings waited for a writer";
  EXPECT_EQ(defaults->object("launchAtLogin"), pf::Value(false));  // the last good copy
  defaults->set("fresh", 1);
  // The pipe is moved aside as it is, still a pipe, and a regular file takes over the path.
  EXPECT_TRUE(fs::is_fifo(path + ".corrupt"));
  EXPECT_EQ(pf::UserDefaults(path).integerForKey("fresh"), 1);
}

TEST(UserDefaultsStandard, FollowsTheConfigFolderAfterAReset) {
  tessaly::testing::TempHome first;  // resets the standard defaults
  // Kept across the creation and end of the second home below, to show that a reset does not
  // invalidate references already handed out.
  pf::UserDefaults& a = pf::UserDefaults::standard();
  EXPECT_EQ(a.path(), pf::preferencesFile().string());
  a.set("key", "first");
  EXPECT_TRUE(fs::exists(first.config() / "Tessaly/preferences.json"));
  {
    // While this home is in place, standard() must answer from its config folder, where "key" was
    // never stored.
    tessaly::testing::TempHome second;
    EXPECT_FALSE(pf::UserDefaults::standard().object("key"));
    EXPECT_EQ(pf::UserDefaults::standard().path(), (second.config() / "Tessaly/preferences.json").string());
  }
  EXPECT_EQ(a.stringForKey("key"), "first");                             // an old reference stays usable
  EXPECT_EQ(pf::UserDefaults::standard().stringForKey("key"), "first");  // read anew from the file
}

}  // namespace
