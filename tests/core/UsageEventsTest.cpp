/*
 * Exercises the on-disk queue of usage events: record() adds one JSON file per event to a folder,
 * and takeAppEvents() claims a batch, returns the parsed objects and removes their files. The
 * folder is the state both share, so the tests check the returned events as well as what is left
 * on disk. Many tests write files by hand to control name, size and type, and such a test must
 * first have the folder created, by record() or create_directories(). The last test covers the
 * on/off setting alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "core/UsageEvents.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace pf = platform::foundation;
namespace fs = std::filesystem;

class UsageEventsTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so this is constructed before the test
  // body and destroyed after it.
  testing::TempHome home;
  fs::path folder() { return *eventsFolder(); }
  // Counts whatever the folder holds, whether or not it looks like an event. The iterator throws
  // if the folder does not exist yet.
  std::size_t entries() {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(folder())) (void)e, ++n;
    return n;
  }
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // next call. It does not create the folder: without one, nothing is written and no error is
  // raised.
  void put(const std::string& name, const std::string& content) { std::ofstream(folder() / name) << content; }
};

TEST_F(UsageEventsTest, RecordWritesOneFileNamedByTimeAndUUID) {
  pf::ScopedVirtualClock clock;  // 1'700'000'000 s
  record("app_launched", {{"at_login", false}, {"n", 3}});
  ASSERT_EQ(entries(), 1u);
  auto file = fs::directory_iterator(folder())->path();
  std::string name = file.filename().string();
  // The prefix is the clock's time in milliseconds: 13 digits and a dash make 14 characters.
  EXPECT_EQ(name.substr(0, 14), "1700000000000-");
  EXPECT_EQ(name.size(), 14 + 36 + 5);
  EXPECT_EQ(name.substr(name.size() - 5), ".json");
  for (char c : name.substr(14, 36)) EXPECT_TRUE(c == '-' || isdigit(c) || (c >= 'A' && c <= 'F')) << name;
  auto value = pf::parseJSON(*pf::files::read(file));
  ASSERT_TRUE(value && value->isObject());
  EXPECT_EQ(value->asObject()->size(), 3u);
  EXPECT_EQ(value->string("event"), "app_launched");
  EXPECT_EQ(value->integer("at"), 1700000000000);
  EXPECT_TRUE(value->find("at")->isInt());
  EXPECT_EQ(*value->find("props"), pf::Value(pf::Object{{"at_login", false}, {"n", 3}}));
}

TEST_F(UsageEventsTest, EmptyPropsAreAnEmptyObject) {
  record("x");
  auto events = takeAppEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["props"], pf::Value(pf::Object{}));
}

// 1 recorded event, 97 strangers and 1 claimed file make 99, so one more record fits and the next
// is dropped silently.
TEST_F(UsageEventsTest, CapCountsEveryEntry) {
  record("first");
  for (int i = 0; i < 97; ++i) put("stranger" + std::to_string(i) + ".txt", "x");
  put("old.json.taken", "{}");
  ASSERT_EQ(entries(), 99u);
  record("makes-100");
  EXPECT_EQ(entries(), 100u);
  record("dropped");
  EXPECT_EQ(entries(), 100u);
}

// The suffix match is case-sensitive, and a .taken file is not picked up again. The array parses
// but is not an object, so it is deleted just like the text that fails to parse.
TEST_F(UsageEventsTest, ReaderSkipsStrangersAndDeletesMalformed) {
  fs::create_directories(folder());
  put("1-a.JSON", "{}");
  put("1-b.txt", "{}");
  put("1-c.json.taken", "{\"event\":\"left\"}");
  put("2-array.json", "[1,2]");
  put("3-bad.json", "{not json");
  put("4-good.json", "{\"event\":\"ok\",\"props\":{},\"at\":4}");
  auto events = takeAppEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], pf::Value("ok"));
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(folder())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"1-a.JSON", "1-b.txt", "1-c.json.taken"}));
}

TEST_F(UsageEventsTest, OneClaimTakesTheOldestHundred) {
  fs::create_directories(folder());
  for (int i = 0; i < 130; ++i) {
    char name[32];
    // Zero padding to 13 digits makes name order equal numeric order, which is what "oldest" rests
    // on here.
    snprintf(name, sizeof name, "%013d-X.json", 1000 + i);
    put(name, "{\"event\":\"e\",\"props\":{},\"at\":" + std::to_string(1000 + i) + "}");
  }
  auto first = takeAppEvents();
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.front()["at"], pf::Value(1000));
  EXPECT_EQ(first.back()["at"], pf::Value(1099));
  auto rest = takeAppEvents();
  ASSERT_EQ(rest.size(), 30u);
  EXPECT_EQ(rest.front()["at"], pf::Value(1100));
  EXPECT_TRUE(takeAppEvents().empty());
}

TEST_F(UsageEventsTest, ConcurrentReadersNeverShareAnEvent) {
  for (int round = 0; round < 5; ++round) {
    // 90 stays below the 100-entry cap, so nothing is dropped as long as the previous round
    // emptied the folder.
    for (int i = 0; i < 90; ++i) record("e", {{"i", i}});
    std::vector<pf::Object> a, b;
    std::atomic<bool> go{false};
    // Both threads spin on the flag so that their claims start as close together as possible.
    std::thread ta([&] {
      while (!go) {
      }
      a = takeAppEvents();
    });
    std::thread tb([&] {
      while (!go) {
      }
      b = takeAppEvents();
    });
    go = true;
    ta.join();
    tb.join();
    // The multiset keeps duplicates, so its size gives the total returned by both readers. The set
    // then catches a duplicate that hides a loss: 89 distinct events with one seen twice also
    // total 90.
    std::multiset<std::int64_t> seen;
    for (auto* list : {&a, &b})
      for (auto& e : *list) seen.insert(*e["props"].integer("i"));
    EXPECT_EQ(seen.size(), 90u);
    EXPECT_EQ(std::set<std::int64_t>(seen.begin(), seen.end()).size(), 90u) << "an event was claimed twice";
  }
}

TEST_F(UsageEventsTest, OversizedAndNonRegularFilesAreSkippedWithALogAndTheRestRead) {
  fs::create_directories(folder());
  std::vector<std::string> logged;
  pf::setSystemLogSink([&](const std::string& line) { logged.push_back(line); });
  // The case index goes in as "at", which lets the results be matched to the table afterwards.
  auto event = [](int at, std::size_t size) {
    std::string body = "{\"event\":\"e\",\"props\":{},\"at\":" + std::to_string(at) + "}";
    body.resize(std::max(size, body.size()), ' ');  // trailing white space is still one JSON object
    return body;
  };
  struct Case {
    const char* name;
    std::size_t size;  // 0: a FIFO
    bool read;
  } cases[] = {
      {"1-small.json", 100, true},
      {"2-at-limit.json", 64 * 1024, true},
      {"3-over.json", 64 * 1024 + 1, false},
      {"4-fifo.json", 0, false},
      {"5-huge.json", std::size_t(1) << 28, false},
      {"6-after.json", 50, true},
  };
  std::size_t expected = 0;
  for (int i = 0; i < int(std::size(cases)); ++i) {
    const auto& c = cases[i];
    auto path = folder() / c.name;
    if (c.size == 0) {
      // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so
      // a reader that opened it that way would hang the test.
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (c.size > (1u << 20)) {
      put(c.name, event(i, 0));
      fs::resize_file(path, c.size);  // sparse: no disk is used
    } else {
      put(c.name, event(i, c.size));
      ASSERT_EQ(fs::file_size(path), c.size);
    }
    expected += c.read;
  }
  auto events = takeAppEvents();
  // The sink holds a reference to the local vector, so it must be removed before the test returns.
  pf::setSystemLogSink(nullptr);
  std::set<std::int64_t> got;
  for (auto& e : events) got.insert(*e["at"].asInt());
  std::set<std::int64_t> want;
  for (int i = 0; i < int(std::size(cases)); ++i)
    if (cases[i].read) want.insert(i);
  EXPECT_EQ(got, want);
  EXPECT_EQ(events.size(), expected);
  EXPECT_EQ(entries(), 0u) << "skipped files are removed with their claim";
  // One line each for the file one byte over the limit, the FIFO and the huge file.
  EXPECT_EQ(logged.size(), 3u);
  for (auto& line : logged) EXPECT_NE(line.find("usage event"), std::string::npos) << line;
}

TEST_F(UsageEventsTest, AFolderNamedLikeAnEventIsLeftAloneWithALogLine) {
  // The nested content shows that the folder is neither renamed nor deleted recursively, since
  // keep.txt is later read back through its original path.
  fs::create_directories(folder() / "1-folder.json/inside");
  put("1-folder.json/inside/keep.txt", "not ours to delete");
  put("2-event.json", R"({"event":"e","props":{},"at":2})");
  std::vector<std::string> logged;
  pf::setSystemLogSink([&](const std::string& line) { logged.push_back(line); });
  auto events = takeAppEvents();
  pf::setSystemLogSink(nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["at"], pf::Value(2));
  EXPECT_EQ(pf::files::read(folder() / "1-folder.json/inside/keep.txt"), "not ours to delete");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("folder named like a queued usage event was left alone: 1-folder.json"),
            std::string::npos)
      << logged[0];
}

TEST_F(UsageEventsTest, EventsBeyondTheRoomOfAnAnswerStayQueuedInOrder) {
  fs::create_directories(folder());
  // Ten events of 100 bytes of JSON each.
  auto event = [](int n) {
    std::string body = R"({"at":)" + std::to_string(n) + R"(,"event":"e","props":{"pad":"")" + "}}";
    // The last three characters are the closing quote and two braces, so the padding lands inside
    // the empty "pad" string. For n = 0 the body is 39 bytes and gets 61 x's.
    body.insert(body.size() - 3, std::string(100 - body.size(), 'x'));
    return body;
  };
  for (int n = 0; n < 10; ++n) {
    ASSERT_EQ(event(n).size(), 100u);
    put(std::to_string(n) + ".json", event(n));
  }
  auto ats = [](const std::vector<pf::Object>& events) {
    std::vector<std::int64_t> out;
    for (auto& e : events) out.push_back(*e.at("at").asInt());
    return out;
  };
  // "[" + 3 events + 2 commas + "]" is 304 bytes: a fourth would need 405.
  EXPECT_EQ(ats(takeAppEvents(404)), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(entries(), 7u);
  EXPECT_TRUE(fs::exists(folder() / "3.json")) << "put back under its own name";
  // Four events need 400 bytes plus 3 commas and 2 brackets, exactly 405, so the limit is
  // inclusive.
  EXPECT_EQ(ats(takeAppEvents(405)), (std::vector<std::int64_t>{3, 4, 5, 6}));
  EXPECT_EQ(ats(takeAppEvents()), (std::vector<std::int64_t>{7, 8, 9}));
  EXPECT_EQ(entries(), 0u);
}

// Enabled is the default when nothing is stored. The string "no" is not a boolean and leaves it
// on; a stored false turns it off.
TEST_F(UsageEventsTest, UsageStatsEnabled) {
  auto& d = pf::UserDefaults::standard();
  EXPECT_TRUE(UsageStats::enabled());
  d.set("usageStatsEnabled", "no");
  EXPECT_TRUE(UsageStats::enabled());
  d.set("usageStatsEnabled", false);
  EXPECT_FALSE(UsageStats::enabled());
  d.set("usageStatsEnabled", true);
  EXPECT_TRUE(UsageStats::enabled());
}

}  // namespace
}  // namespace tessaly
