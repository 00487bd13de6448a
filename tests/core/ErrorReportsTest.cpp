/*
 * Checks how reported errors become log lines and usage events. A report goes through reportError
 * under a virtual clock, the written lines collect in a vector and the events are drained from the
 * usage queue. Repeats of one key are held for 60 seconds and counted into the next line, while
 * its event is limited to one an hour. The reporter's state is shared by the whole process, so it
 * has to be reset before a test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/ErrorReports.h"
#include "core/UsageEvents.h"
#include "platform/foundation/Clock.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace pf = platform::foundation;

class ErrorReportsTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  pf::ScopedVirtualClock clock;
  std::vector<std::string> lines;
  LogCallback log = [this](const std::string& line) { lines.push_back(line); };

  void SetUp() override { resetErrorReports(); }
  // The sink may hold a reference to a test's local variable, so it is taken away before the next
  // test can log through it.
  void TearDown() override { setErrorLogSink(nullptr); }
  void report(const pf::Object& context = {{"hostname", "notes"}, {"written", 2}},
              const std::string& detail = {}) {
    reportError("app_write", "fix", "text_changed", context, detail, log);
  }
  // Taking the events empties the queue, so a second call sees just what was recorded since the
  // first.
  std::vector<pf::Object> events() {
    std::vector<pf::Object> out;
    for (auto& e : takeAppEvents())
      if (e["event"] == pf::Value("error_occurred")) out.push_back(*e["props"].asObject());
    return out;
  }
};

TEST_F(ErrorReportsTest, LineFormat) {
  reportError("app_write", "fix", "text_changed",
              {{"hostname", "notes"}, {"written", 2}, {"failed", 0}, {"changed", 1}, {"stopped", 0}}, "",
              log);
  // Context values are printed in key order, whatever order they are given in. The host name
  // leaves that list and goes last as "on notes", and a detail follows after a bar.
  reportError("app_server", "exit", "signal_9", {{"model", "qwen"}, {"ok", true}, {"ratio", 0.25}},
              "page reloaded", log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[error] app_write/fix text_changed changed=1 failed=0 stopped=0 written=2 on notes");
  EXPECT_EQ(lines[1], "[error] app_server/exit signal_9 model=qwen ok=true ratio=0.25 | page reloaded");
}

TEST_F(ErrorReportsTest, RepeatsAreHeldAndCounted) {
  report();
  clock->advance(10);
  report();
  clock->advance(20);
  report();
  EXPECT_EQ(lines.size(), 1u);
  // The count covers the two held reports and the one now written, which makes 3; the time is 10 +
  // 20 + 45 = 75 s.
  clock->advance(45);  // 75 s after the first
  report({{"hostname", "notes"}, {"written", 2}}, "again");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "[error] app_write/fix text_changed written=2 on notes (\u00d73 in the last 75 s) | again");
}

TEST_F(ErrorReportsTest, WindowEdges) {
  report();
  clock->advance(59.5);  // held
  report();
  EXPECT_EQ(lines.size(), 1u);
  // 59.5 + 60.5 = 120 s, and one held report plus this one gives the count of 2.
  clock->advance(60.5);  // 120 s after the written line, with the held repeat noted
  report();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("(\u00d72 in the last 120 s)"), std::string::npos);
  clock->advance(60);  // exactly 60 s after the last written line: written
  report();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].find("\u00d7"), std::string::npos);
  clock->advance(61);
  report();
  EXPECT_EQ(lines.size(), 4u);
}

TEST_F(ErrorReportsTest, KeyIsAreaStageCodeAndHost) {
  report({{"hostname", "a"}, {"x", 1}}, "d1");
  report({{"hostname", "a"}, {"x", 2}}, "d2");  // same key
  report({{"hostname", "b"}});                  // other host
  report({{"hostname", ""}});                   // empty host = no host
  report({});
  // Reports one, three and four write lines. The second repeats host a, and the fifth has no host
  // and so shares the key of the empty one.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[error] app_write/fix text_changed on ");
}

TEST_F(ErrorReportsTest, EventOncePerHourAndContextMerged) {
  report({{"hostname", "notes"}, {"area", "mine"}});
  clock->advance(120);
  report({{"hostname", "notes"}});  // a line, no event
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("area=mine"), std::string::npos);
  auto first = events();
  ASSERT_EQ(first.size(), 1u);
  // The context's own area appears in the line, but in the event the reported area wins over it.
  EXPECT_EQ(first[0]["area"], pf::Value("app_write"));
  EXPECT_EQ(first[0]["stage"], pf::Value("fix"));
  EXPECT_EQ(first[0]["code"], pf::Value("text_changed"));
  EXPECT_EQ(first[0]["hostname"], pf::Value("notes"));
  // 120 + 3479 = 3599 s after the first event, one second short of the hour. The next step leads
  // to 3720 s, and an event is recorded again.
  clock->advance(3600 - 120 - 1);
  report({{"hostname", "notes"}});
  EXPECT_TRUE(events().empty());
  clock->advance(121);
  report({{"hostname", "notes"}});
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ErrorReportsTest, PruningDropsOldLineEntries) {
  report({{"hostname", "old"}});
  report({{"hostname", "old"}});  // held
  clock->advance(61);
  for (int i = 0; i < 200; ++i) report({{"hostname", "k" + std::to_string(i)}});
  // 201 keys now: "old" was written 61 s ago and is dropped, so its held repeat is forgotten.
  lines.clear();
  report({{"hostname", "old"}});
  ASSERT_EQ(lines.size(), 1u);
  // Had the entry for "old" survived, this line would count the held report and carry a 2.
  EXPECT_EQ(lines[0].find("\u00d7"), std::string::npos);
}

TEST_F(ErrorReportsTest, SinkAndSystemLog) {
  std::vector<std::string> sunk;
  setErrorLogSink([&](const std::string& l) { sunk.push_back(l); });
  // With a null log callback the line still reaches the sink.
  reportError("app_update", "install", "not_installed", {{"version", "1.0"}}, "", nullptr);
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0], "[error] app_update/install not_installed version=1.0");
}

TEST_F(ErrorReportsTest, ControlCharactersAreEscaped) {
  // Both the host name and the detail carry a line break, as either could split one report into
  // two log lines.
  report({{"hostname", "evil\napp"}}, "line1\nline2");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
}

TEST(ErrorCodes, FileUrlAndExitCodes) {
  auto posix28 = std::make_shared<pf::Error>(pf::Error::posix(28));
  EXPECT_EQ(fileErrorCode(pf::Error::cocoa(640, "full")), "disk_full");
  EXPECT_EQ(fileErrorCode(pf::Error::posix(28)), "disk_full");
  // A general write error takes its code from the error beneath it: the same 512 is disk_full over
  // posix 28 and disk_write over posix 13.
  EXPECT_EQ(fileErrorCode(pf::Error::cocoa(512, "write", posix28)), "disk_full");
  EXPECT_EQ(fileErrorCode(pf::Error::cocoa(512, "write", std::make_shared<pf::Error>(pf::Error::posix(13)))),
            "disk_write");
  struct Case {
    std::int64_t code;
    const char* expected;
  } cases[] = {{-1009, "offline"}, {-1005, "offline"}, {-1020, "offline"}, {-1018, "offline"},
               {-1003, "offline"}, {-1004, "offline"}, {-1006, "offline"}, {-1001, "timeout"},
               {-1011, "unknown"}, {-999, "unknown"}};
  for (auto c : cases) EXPECT_EQ(urlErrorCode(pf::Error::url(c.code, "")), c.expected) << c.code;
  // The error's domain counts as well as its number: -1009 means offline just for a URL error.
  EXPECT_EQ(urlErrorCode(pf::Error::posix(-1009)), "unknown");
  EXPECT_EQ(exitCode(true, 9), "signal_9");
  EXPECT_EQ(exitCode(false, 1), "exit_1");
}

TEST_F(ErrorReportsTest, WriteResults) {
  reportWriteResults("fix", {{"direct", 3}}, "com.Notes", log);
  EXPECT_TRUE(lines.empty());
  reportWriteResults("fix", {}, "com.Notes", log);
  EXPECT_TRUE(lines.empty());
  // written adds direct and paste, 1 + 2 = 3. The unknown "wrong" count is left out of the line,
  // and the host is put in lower case.
  reportWriteResults("fix", {{"direct", 1}, {"paste", 2}, {"changed", 1}, {"wrong", 5}}, "com.Notes", log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[error] app_write/fix text_changed changed=1 failed=0 stopped=0 written=3 on com.notes");
  // A failure outranks a changed text, even with 1 failed against 4 changed.
  reportWriteResults("fix_all", {{"failed", 1}, {"changed", 4}}, "x", log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("[error] app_write/fix_all exec_failed", 0), 0u);
}

TEST_F(ErrorReportsTest, SafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> written{0};
  // The threads share an atomic count, since the fixture's vector has no lock of its own. They
  // make 8 x 500 = 4000 reports over 300 hosts, and the virtual clock stands still, so no window
  // ends during the run.
  LogCallback counting = [&](const std::string&) { ++written; };
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        reportError("app_read", "text", "ax_-25204", {{"hostname", "h" + std::to_string(i % 300)}}, "",
                    counting);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(written.load(), 300);  // one line per key within the minute
}

}  // namespace
}  // namespace tessaly
