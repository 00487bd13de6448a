// Crash and hang payloads into error reports, the own-frame walk, the unclean-exit marker, the
// payload source of the metric manager, and which of the two launch uses.
#include "core/CrashReports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "AppDelegate.h"
#include "core/ErrorReports.h"
#include "core/ModelTestSupport.h"
#include "core/UsageEvents.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace ps = platform::services;

// The error lines that reach the error sink, from whichever thread.
class Lines {
 public:
  // The sink holds a pointer to this object, so the object must not move and must clear the sink
  // before it dies. The lock is needed because the metric manager delivers on another thread than
  // the one that reads the lines.
  Lines() {
    setErrorLogSink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      threads_.push_back(std::this_thread::get_id());
    });
  }
  ~Lines() { setErrorLogSink(nullptr); }
  // Hands over the collected lines and starts afresh. The thread ids are cleared with them to keep
  // both lists in step, so a test that wants the ids has to call threads() first.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    threads_.clear();
    return std::exchange(lines_, {});
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;
};

// A call-stack tree as the system writes it: stacks of frames with their sub-frames.
std::string frame(const std::string& binary, std::int64_t offset, const std::string& subFrames = "") {
  // Builds the JSON by plain joining, without escaping, so a binary name must not hold quotes or
  // backslashes. The sub-frames come as finished JSON, several of them separated by commas. An
  // empty text leaves the key out altogether.
  std::string out =
      "{\"binaryName\":\"" + binary + "\",\"offsetIntoBinaryTextSegment\":" + pf::formatInt(offset);
  if (!subFrames.empty()) out += ",\"subFrames\":[" + subFrames + "]";
  return out + "}";
}
// The attribution has three states: true, false, or no key at all. The walk has cases for each of
// them.
std::string stack(const std::string& rootFrames, std::optional<bool> attributed = std::nullopt) {
  std::string out = "{";
  if (attributed) out += std::string("\"threadAttributed\":") + (*attributed ? "true" : "false") + ",";
  return out + "\"callStackRootFrames\":[" + rootFrames + "]}";
}
ps::MXCallStackTree tree(const std::string& stacks) {
  return ps::MXCallStackTree("{\"callStackPerThread\":true,\"callStacks\":[" + stacks + "]}");
}

// The fixed build 42 is what the expected lines show as build=42. A signal of nullopt means the
// system gave none, which is reported differently from a number.
ps::MXCrashDiagnostic crash(std::optional<std::int64_t> signal,
                            ps::MXCallStackTree callStacks = ps::MXCallStackTree()) {
  ps::MXCrashDiagnostic c;
  c.metaData.applicationBuildVersion = "42";
  c.signal = signal;
  c.callStackTree = std::move(callStacks);
  return c;
}
ps::MXHangDiagnostic hang(double value, ps::MXDuration::Unit unit) {
  ps::MXHangDiagnostic h;
  h.metaData.applicationBuildVersion = "42";
  h.hangDuration = {value, unit};
  return h;
}

// Members are destroyed in reverse order, so the line collector takes its sink away before the
// virtual clock and the temporary home go. All three exist before SetUp runs.
class CrashReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record of repeated errors, the user defaults and the queued events outlive a single
    // test. Without these resets an equal error in an earlier test could hold back a line expected
    // here.
    resetErrorReports();
    pf::UserDefaults::resetStandard();
    takeAppEvents();
  }
  void TearDown() override {
    // The manager is one shared object. A subscriber left in it would also receive the payloads
    // that later tests deliver.
    ps::MXMetricManager::shared().removeAllSubscribers();
    pf::ProcessInfo::processInfo().resetOperatingSystemVersion();
    pf::UserDefaults::resetStandard();
  }
  // Calls the subscriber directly on the test's own thread, leaving the metric manager out, so the
  // lines can be taken right after. An omitted hang list arrives as an empty list, not as an
  // absent one.
  static void receive(std::vector<ps::MXCrashDiagnostic> crashes,
                      std::vector<ps::MXHangDiagnostic> hangs = {}) {
    ps::MXDiagnosticPayload payload;
    payload.crashDiagnostics = std::move(crashes);
    payload.hangDiagnostics = std::move(hangs);
    CrashReports::shared()->didReceive({payload});
  }

  testing::TempHome home;
  pf::ScopedVirtualClock clock;
  Lines lines;
};

// The signal becomes the error code, signal_11 for 11, and without one the code is crashed. An
// exception code of 0 is still written, since zero is a value and not an absence. The termination
// reason follows after the bar as free text, and the offset appears only when a frame of our own
// was found.
TEST_F(CrashReportsTest, CrashesBecomeReports) {
  auto withExceptions = crash(std::nullopt);
  withExceptions.exceptionType = 1;
  withExceptions.exceptionCode = 0;
  withExceptions.terminationReason = "Namespace SIGNAL, Code 6";
  const struct {
    const char* name;
    ps::MXCrashDiagnostic diagnostic;
    std::string line;
  } cases[] = {
      {"signal only", crash(11), "[error] app_runtime/crash signal_11 build=42"},
      {"no signal", crash(std::nullopt), "[error] app_runtime/crash crashed build=42"},
      {"exceptions and a reason", withExceptions,
       "[error] app_runtime/crash crashed build=42 exception_code=0 exception_type=1 | Namespace SIGNAL, "
       "Code 6"},
      {"own frame", crash(6, tree(stack(frame("libsystem", 10, frame("Tessaly", 4242))))),
       "[error] app_runtime/crash signal_6 build=42 offset=4242"},
  };
  for (const auto& c : cases) {
    // Each case starts without the repeats remembered from the ones before, so none of its lines
    // is held back or given a count.
    resetErrorReports();
    receive({c.diagnostic});
    EXPECT_EQ(lines.take(), std::vector<std::string>{c.line}) << c.name;
  }
  auto events = takeAppEvents();
  ASSERT_FALSE(events.empty());
  // The events of all cases have piled up by now. Looking at the first is enough to show that a
  // crash also goes out as a usage event, not only as a log line.
  EXPECT_EQ(events[0]["event"], pf::Value("error_occurred"));
}

TEST_F(CrashReportsTest, HangsAreRoundedToHundredsOfMilliseconds) {
  const struct {
    double value;
    ps::MXDuration::Unit unit;
    const char* hangMs;
  } cases[] = {
      {2349.9, ps::MXDuration::Unit::milliseconds, "2300"},
      {2350, ps::MXDuration::Unit::milliseconds, "2400"},
      {2.35, ps::MXDuration::Unit::seconds, "2400"},
      {49.9, ps::MXDuration::Unit::milliseconds, "0"},
      {12.0, ps::MXDuration::Unit::seconds, "12000"},
  };
  for (const auto& c : cases) {
    resetErrorReports();
    receive({}, {hang(c.value, c.unit)});
    EXPECT_EQ(lines.take(),
              std::vector<std::string>{std::string("[error] app_runtime/hang timeout build=42 hang_ms=") +
                                       c.hangMs})
        << c.value;
  }
}

// The line window of the error reports holds back the second of two equal crashes and counts
// it; crashes come before hangs within a payload.
TEST_F(CrashReportsTest, RepeatsAreHeldBackAndCounted) {
  // Signal 11 and signal 6 are different codes, so only the second signal 11 is held back.
  receive({crash(11), crash(11), crash(6)}, {hang(3000, ps::MXDuration::Unit::milliseconds)});
  EXPECT_EQ(lines.take(), (std::vector<std::string>{
                              "[error] app_runtime/crash signal_11 build=42",
                              "[error] app_runtime/crash signal_6 build=42",
                              "[error] app_runtime/hang timeout build=42 hang_ms=3000",
                          }));
  // The clock is virtual and moves only here. 61 seconds carry it past the window, and the next
  // equal crash is written with ×2: the one held back and itself.
  clock->advance(61);
  receive({crash(11)});
  EXPECT_EQ(lines.take(),
            std::vector<std::string>{"[error] app_runtime/crash signal_11 build=42 (×2 in the last 61 s)"});
}

// The walk picks one stack, the attributed one or else the first, then goes from its first root
// frame down the first sub-frame each time until the binary is ours. It never turns to a sibling,
// so a frame of ours further right gives no offset. Broken or oddly shaped JSON gives no offset
// either, rather than an error.
TEST_F(CrashReportsTest, OwnFrameWalk) {
  const std::string mine = frame("Tessaly", 77);
  const struct {
    const char* name;
    std::string json;
    std::optional<std::int64_t> offset;
  } cases[] = {
      {"root frame is ours", tree(stack(mine)).JSONRepresentation(), 77},
      {"down the first sub-frames",
       tree(stack(frame("libdispatch", 1, frame("libsystem", 2, frame("Tessaly", 300)))))
           .JSONRepresentation(),
       300},
      {"other branches are not followed",
       tree(stack(frame("libsystem", 1, frame("libdispatch", 2) + "," + mine))).JSONRepresentation(),
       std::nullopt},
      {"second root frame is not looked at",
       tree(stack(frame("libsystem", 1) + "," + mine)).JSONRepresentation(), std::nullopt},
      {"attributed stack wins",
       tree(stack(frame("Tessaly", 1)) + "," + stack(frame("Tessaly", 2), true)).JSONRepresentation(), 2},
      {"none attributed: the first",
       tree(stack(frame("Tessaly", 1), false) + "," + stack(frame("Tessaly", 2))).JSONRepresentation(), 1},
      {"attribution must be the Boolean true",
       "{\"callStacks\":[" + stack(frame("Tessaly", 1)) +
           ",{\"threadAttributed\":1,\"callStackRootFrames\":[" + frame("Tessaly", 2) + "]}]}",
       1},
      {"offset not an integer",
       tree(stack("{\"binaryName\":\"Tessaly\",\"offsetIntoBinaryTextSegment\":\"77\"}"))
           .JSONRepresentation(),
       std::nullopt},
      {"name differs by case", tree(stack(frame("tessaly", 5))).JSONRepresentation(), std::nullopt},
      {"no call stacks", "{\"callStacks\":[]}", std::nullopt},
      {"call stacks not objects", "{\"callStacks\":[1,2]}", std::nullopt},
      {"no root frames", "{\"callStacks\":[{}]}", std::nullopt},
      {"sub-frames not objects",
       tree(stack("{\"binaryName\":\"libsystem\",\"offsetIntoBinaryTextSegment\":1,\"subFrames\":[1," + mine +
                  "]}"))
           .JSONRepresentation(),
       std::nullopt},
      {"not JSON", "callStacks", std::nullopt},
      {"not an object", "[1]", std::nullopt},
  };
  // The tree is rebuilt from the text, so the malformed cases take the same way in as the
  // well-formed ones.
  for (const auto& c : cases)
    EXPECT_EQ(CrashReports::ownOffset(ps::MXCallStackTree(c.json)), c.offset) << c.name << ": " << c.json;
}

// The check does two things in order: it reports if a marker from an earlier run is still there,
// comparing its build with the given one, and then stores the given build as the new marker.
// Storing first would lose the old build and make every launch look unclean.
TEST_F(CrashReportsTest, UncleanExitMarker) {
  auto& defaults = pf::UserDefaults::standard();
  // First launch ever: nothing to report, the marker is set.
  UncleanExit::check("100");
  // With no marker there is nothing to compare, so a first launch is silent.
  EXPECT_TRUE(lines.take().empty());
  EXPECT_EQ(defaults.stringForKey("appRunning"), "100");
  // The run crashed; the same build starts again.
  UncleanExit::check("100");
  EXPECT_EQ(lines.take(),
            std::vector<std::string>{"[error] app_runtime/previous_run unclean_exit same_version=true"});
  // It crashed again and an update came in between.
  resetErrorReports();
  // The stored marker is "100" from the check before, so same_version is false. The reset just
  // above matters because the virtual clock has not moved: the same unclean_exit code again could
  // count as a repeat.
  UncleanExit::check("101");
  EXPECT_EQ(lines.take(),
            std::vector<std::string>{"[error] app_runtime/previous_run unclean_exit same_version=false"});
  EXPECT_EQ(defaults.stringForKey("appRunning"), "101");
  // A normal quit removes the marker: the next launch reports nothing.
  defaults.removeObject("appRunning");
  resetErrorReports();
  UncleanExit::check("101");
  EXPECT_TRUE(lines.take().empty());
}

// The manager calls its subscribers on a thread of its own; payload files waiting in the
// diagnostic-reports folder go to a subscriber when it is added, once.
TEST_F(CrashReportsTest, MetricManagerDeliversOffTheMainThread) {
  auto& manager = ps::MXMetricManager::shared();
  fs::path folder = ps::MXMetricManager::diagnosticReportsFolder();
  fs::create_directories(folder);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the manager reads it. The exceptionType here is a text instead of a number: the
  // expected line lacks that field, yet the rest of the crash is reported.
  std::ofstream(folder / "1-crash.json")
      << "{\"crashDiagnostics\":[{\"metaData\":{\"applicationBuildVersion\":\"99\"},\"signal\":11,"
         "\"exceptionType\":\"x\",\"callStackTree\":"
      << tree(stack(frame("Tessaly", 12))).JSONRepresentation() << "}]}";
  // This duration has no unit and is read as seconds: 1.25 becomes 1250 ms, 12.5 hundreds, and
  // rounds up to 1300.
  std::ofstream(folder / "2-hang.json")
      << "{\"hangDiagnostics\":[{\"metaData\":{\"applicationBuildVersion\":\"99\"},\"hangDuration\":1.25}]}";
  std::ofstream(folder / "3-broken.json") << "{\"crashDiagnostics\":";
  std::ofstream(folder / "notes.txt") << "left alone";

  // The lines are taken without any waiting, so this test relies on add returning only after the
  // waiting files have been delivered.
  manager.add(CrashReports::shared());
  EXPECT_EQ(lines.take(), (std::vector<std::string>{
                              "[error] app_runtime/crash signal_11 build=99 offset=12",
                              "[error] app_runtime/hang timeout build=99 hang_ms=1300",
                          }));
  EXPECT_FALSE(fs::exists(folder / "1-crash.json"));
  // The broken file is removed although it produced no line, so it is not tried again at each
  // start. The text file is not a payload and stays.
  EXPECT_FALSE(fs::exists(folder / "3-broken.json"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));

  manager.add(CrashReports::shared());  // the files went with the first delivery
  EXPECT_TRUE(lines.take().empty());
}

// The first payload has a crash and no hang list, and the second is left at its defaults. Together
// they must give exactly one line, so absent lists have to be passed over quietly.
TEST_F(CrashReportsTest, DeliveryThread) {
  auto& manager = ps::MXMetricManager::shared();
  manager.add(CrashReports::shared());
  ps::MXDiagnosticPayload payload;
  payload.crashDiagnostics = std::vector<ps::MXCrashDiagnostic>{crash(4)};
  payload.hangDiagnostics = std::nullopt;
  manager.deliverDiagnosticPayloads({payload, ps::MXDiagnosticPayload{}});
  // Read before take(), which clears the ids along with the lines.
  auto threads = lines.threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(lines.take(), std::vector<std::string>{"[error] app_runtime/crash signal_4 build=42"});
}

// Launch uses the payloads from macOS 12 on and the marker below it; termination removes the
// marker either way.
TEST_F(CrashReportsTest, LaunchUsesOneOfTheTwo) {
  // Launching opens the status server and starts the model: on a free port, never the
  // product's, and with a download host that goes nowhere.
  testing::ScopedEnv port("TESSALY_STATUS_SERVER_PORT", "0");
  testing::ScopedEnv hub("TESSALY_HUB_HOST", "http://127.0.0.1:9");
  auto& defaults = pf::UserDefaults::standard();
  auto app = std::make_shared<AppDelegate>();
  // The version decides at launch which of the two ways is used, so it has to be set before
  // applicationDidFinishLaunching.
  pf::ProcessInfo::processInfo().setOperatingSystemVersion({11, 7, 0});
  app->applicationDidFinishLaunching();
  EXPECT_EQ(defaults.stringForKey("appRunning"), "100");  // the bundle's CFBundleVersion
  app->applicationWillTerminate();
  // Termination is what makes a quit count as clean: with the marker gone, the next check finds
  // nothing to report.
  EXPECT_FALSE(defaults.object("appRunning"));

  // Leaves a marker that the older way would report as an unclean exit. The absence of
  // previous_run in the log then proves that the launch on 12.0 did not look at it.
  defaults.set("appRunning", "100");  // a crashed run of an older system's build
  pf::ProcessInfo::processInfo().setOperatingSystemVersion({12, 0, 0});
  // The payload has to lie in the folder before the launch, because waiting files are handed over
  // when the subscriber is added.
  fs::create_directories(ps::MXMetricManager::diagnosticReportsFolder());
  std::ofstream(ps::MXMetricManager::diagnosticReportsFolder() / "crash.json")
      << "{\"crashDiagnostics\":[{\"metaData\":{\"applicationBuildVersion\":\"100\"},\"signal\":6}]}";
  auto second = std::make_shared<AppDelegate>();
  second->applicationDidFinishLaunching();
  // Launch points the error sink at the model log.
  std::ifstream in(home.state() / "Tessaly" / "Tessaly-model.log");
  // The log file is read instead of the line collector, whose sink the launch has replaced.
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("[app] [error] app_runtime/crash signal_6 build=100\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("previous_run"), std::string::npos) << log;
  second->applicationWillTerminate();
  // The marker removed here is the one set by hand above. Were it left, a later start on a system
  // below 12 would report an unclean exit that had long passed.
  EXPECT_FALSE(defaults.object("appRunning"));
}

}  // namespace
}  // namespace tessaly
