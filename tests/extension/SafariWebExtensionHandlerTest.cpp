/*
 * Drives the extension's message handler in two ways: in this process, where answer passes a
 * context to beginRequest and unwraps the reply, and as the built executable, fed length-prefixed
 * frames on standard input. Both ways use two messages: take-app-events hands over recorded events
 * and removes them, and open-app starts the application whose bundle contains the extension.
 * In-process tests choose that bundle with setMainBundlePath, while runHost passes it in the
 * TESSALY_BUNDLE variable. Recorded events are shared between processes, so a host can hand out
 * what record stored here.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "SafariWebExtensionHandler.h"
#include "core/UsageEvents.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Process.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace pf = platform::foundation;
namespace ps = platform::services;
namespace fs = std::filesystem;

pf::Value request(const pf::Value& message) {
  return pf::Object{{"userInfo", pf::Object{{ps::SFExtensionMessageKey, message}}}};
}

// Runs one request through a fresh handler and returns the message inside its reply. The two
// checks are EXPECT, which carries on after a failure, so the guard below them keeps an absent
// item or userInfo from being dereferenced.
pf::Value answer(std::vector<pf::Value> items) {
  ps::NSExtensionContext context(std::move(items));
  SafariWebExtensionHandler().beginRequest(context);
  EXPECT_EQ(context.completions(), 1);
  EXPECT_EQ(context.returnedItems().size(), 1u);
  if (context.returnedItems().empty() || !context.returnedItems()[0].userInfo) return {};
  return context.returnedItems()[0].userInfo->at(ps::SFExtensionMessageKey);
}

class HandlerTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  // The main bundle path is shared by the whole process. An empty path restores the default, and
  // TearDown runs even when an ASSERT has cut the test short, so no scratch bundle leaks into the
  // next test.
  void TearDown() override { pf::Bundle::setMainBundlePath({}); }
};

TEST_F(HandlerTest, MessagesAndReplies) {
  // With nothing recorded the reply still has an events key holding an empty array, which differs
  // from the empty object given for a message that is not understood.
  EXPECT_EQ(answer({request(pf::Object{{"type", "take-app-events"}})}),
            pf::Value(pf::Object{{"events", pf::Array{}}}));
  record("app_launched", {{"at_login", false}});
  auto reply = answer({request(pf::Object{{"type", "take-app-events"}})});
  ASSERT_TRUE(reply.find("events"));
  ASSERT_EQ(reply.find("events")->asArray()->size(), 1u);
  EXPECT_EQ((*reply.find("events")->asArray())[0].string("event"), "app_launched");

  const pf::Value empty = pf::Object{};
  // Bad input must still be answered: a type that is no string, an unknown type, no type, a
  // message that is no object, an item without userInfo and no item at all. Through answer, each
  // of them also has to complete the request exactly once.
  EXPECT_EQ(answer({request(pf::Object{{"type", 5}})}), empty);
  EXPECT_EQ(answer({request(pf::Object{{"type", "other"}})}), empty);
  EXPECT_EQ(answer({request(pf::Object{})}), empty);
  EXPECT_EQ(answer({request("text")}), empty);
  EXPECT_EQ(answer({pf::Object{}}), empty);
  EXPECT_EQ(answer({}), empty);
}

TEST_F(HandlerTest, OpenAppOutsideAnAppBundleLaunchesNothing) {
  testing::TempDir dir;
  // The extension lies directly in the scratch folder with no .app around it, so there is no
  // containing application to find.
  fs::create_directories(dir.path() / "Loose.appex/Contents");
  pf::Bundle::setMainBundlePath(dir.path() / "Loose.appex");
  EXPECT_EQ(answer({request(pf::Object{{"type", "open-app"}})}), pf::Value(pf::Object{{"opened", false}}));
}

TEST_F(HandlerTest, OpenAppStartsTheContainingApplicationWithTheLink) {
  testing::TempDir dir;
  fs::path app = dir.path() / "Fake.app";
  fs::path appex = app / "Contents/PlugIns/TessalyExtension.appex";
  fs::create_directories(appex / "Contents");
  fs::create_directories(app / "Contents/MacOS");
  fs::path marker = dir.path() / "args.txt";
  // CFBundleExecutable names the file to start, here Contents/MacOS/Fake.
  std::ofstream(app / "Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist "
         "version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Fake</string>"
         "</dict></plist>";
  // The script writes its first argument to a .tmp file and then renames it. The rename makes the
  // marker appear complete, so the polling loop below cannot read a half-written one.
  std::ofstream(app / "Contents/MacOS/Fake")
      << "#!/bin/sh\nprintf '%s' \"$1\" > '" << marker.string() << ".tmp' && mv '" << marker.string()
      << ".tmp' '" << marker.string() << "'\n";
  fs::permissions(app / "Contents/MacOS/Fake", fs::perms::owner_all);
  pf::Bundle::setMainBundlePath(appex);
  EXPECT_EQ(answer({request(pf::Object{{"type", "open-app"}})}), pf::Value(pf::Object{{"opened", true}}));
  // An "opened" reply means the program was started, not that it has finished, so the marker may
  // come later. The wait is at most 200 times 25 ms, or 5 seconds.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(pf::files::read(marker), "lumora://open?from=safari");
}

TEST_F(HandlerTest, LaunchFailureIsLoggedLiterallyAndNotAnsweredAsOpened) {
  testing::TempDir dir;
  // The bundle holds no program, so the start fails. The percent sign in its name would be taken
  // for a conversion if the log text were ever used as a format string.
  fs::path appex = dir.path() / "100% Broken.app/Contents/PlugIns/X.appex";
  fs::create_directories(appex);
  std::vector<std::string> logged;
  std::mutex lock;
  // The sink refers to the local vector and mutex, so it must be removed before they go out of
  // scope. The mutex covers lines logged from another thread.
  pf::setSystemLogSink([&](const std::string& line) {
    std::lock_guard g(lock);
    logged.push_back(line);
  });
  pf::Bundle::setMainBundlePath(appex);
  // The start is tried before the answer, so its failure is known by then.
  EXPECT_EQ(answer({request(pf::Object{{"type", "open-app"}})}), pf::Value(pf::Object{{"opened", false}}));
  // Comes before the ASSERT, which could otherwise leave the test with the sink still pointing at
  // dead locals.
  pf::setSystemLogSink(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(logged[0].rfind("[vrel] opening the app failed: ", 0), 0u);
  EXPECT_NE(logged[0].find("100% Broken.app"), std::string::npos);
}

// The deliverable itself, spoken to as a browser speaks to a native-messaging host.
TEST_F(HandlerTest, NativeMessagingHost) {
  record("app_launched", {});
  std::string exe = std::string(TESSALY_TEST_BUNDLE) +
                    "/Contents/PlugIns/TessalyExtension.appex/Contents/MacOS/TessalyExtension";
  testing::TempDir dir;
  // The first ask takes the event recorded above, the frame that is not JSON gets an empty object
  // without ending the conversation, and the last ask shows that the event was handed out only
  // once.
  std::ostringstream frames;
  ps::writeNativeMessage(frames, "{\"type\":\"take-app-events\"}");
  ps::writeNativeMessage(frames, "not json");
  ps::writeNativeMessage(frames, "{\"type\":\"take-app-events\"}");
  std::ofstream(dir.path() / "in") << frames.str();
  std::string cmd =
      "'" + exe + "' < '" + (dir.path() / "in").string() + "' > '" + (dir.path() / "out").string() + "'";
  unsetenv("TESSALY_BUNDLE");  // the extension finds its own bundle, and its own Info.plist
  int rc = std::system(cmd.c_str());
  // Set again before the ASSERT, so a failed run does not leave later tests without the variable.
  setenv("TESSALY_BUNDLE", TESSALY_TEST_BUNDLE, 1);
  ASSERT_EQ(rc, 0);
  std::ifstream out(dir.path() / "out");
  std::vector<std::string> replies;
  while (auto m = ps::readNativeMessage(out)) replies.push_back(*m);
  ASSERT_EQ(replies.size(), 3u);
  auto first = pf::parseJSON(replies[0]);
  ASSERT_TRUE(first && first->find("events"));
  EXPECT_EQ(first->find("events")->asArray()->size(), 1u);
  EXPECT_EQ(replies[1], "{}");
  EXPECT_EQ(replies[2], "{\"events\":[]}");
}

// What the browser's side of the channel receives: whole frames, then the end of the stream.
struct HostRun {
  std::vector<std::string> replies;
  std::size_t leftover = 0;  // bytes after the last whole frame
  // Stays false if the host never started or the stream was still open at the deadline.
  bool ended = false;        // the reply stream reached its end
  std::string errors;
  // Remains -1 when the host did not start or was ended by a signal, so neither can pass for an
  // exit status of 0.
  int status = -1;  // the host's exit status
};

// Runs the built host on `appex` as a browser does, its input closed right after `frames`.
HostRun runHost(const fs::path& appex, const std::string& frames, const fs::path& scratch) {
  HostRun run;
  auto input = pf::Pipe::make();
  auto output = pf::Pipe::make();
  auto host = pf::Process::make();
  host->executableURL = std::string(TESSALY_TEST_BUNDLE) +
                        "/Contents/PlugIns/TessalyExtension.appex/Contents/MacOS/TessalyExtension";
  // Starts from this process's own environment and changes one entry, so the host otherwise runs
  // under the same settings as the test.
  auto environment = pf::Process::currentEnvironment();
  environment["TESSALY_BUNDLE"] = appex.string();
  host->environment = environment;
  host->standardInput = pf::StandardIO::pipe(input);
  host->standardOutput = pf::StandardIO::pipe(output);
  // Errors go to a file and not to another pipe, so nobody has to drain them while the loop below
  // reads replies.
  fs::path errors = scratch / "host-errors";
  std::ofstream(errors).flush();
  auto errorFile = pf::FileHandle::forWriting(errors, true);
  EXPECT_TRUE(errorFile);
  if (errorFile) host->standardError = pf::StandardIO::fileHandle(*errorFile);
  if (!host->run()) return run;
  input->closeReading();
  // All frames are written before any reply is read, so they have to stay small. If the host
  // filled the reply pipe while this write was still blocked, each side would wait for the other.
  EXPECT_EQ(::write(input->writeDescriptor(), frames.data(), frames.size()),
            static_cast<ssize_t>(frames.size()));
  // Gives the host its end of input, which is what lets it finish after the last frame.
  input->closeWriting();

  // The stream must end when the host does, whatever the application it started still runs.
  std::string bytes;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{output->readDescriptor(), POLLIN, 0};
    // A timeout and an interrupted poll both go round again, so the deadline is looked at about
    // every 100 ms even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(output->readDescriptor(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      run.ended = true;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(host->waitUntilExit(60));
  run.status =
      host->terminationReason() == pf::Process::TerminationReason::exit ? host->terminationStatus() : -1;
  std::istringstream in(bytes);
  while (auto m = ps::readNativeMessage(in)) run.replies.push_back(*m);
  auto at = in.tellg();
  run.leftover = at < 0 ? 0 : bytes.size() - static_cast<std::size_t>(at);
  run.errors = pf::files::read(errors).value_or("");
  return run;
}

// An application bundle with the extension inside it, as the build lays it out.
fs::path appWithExtension(const fs::path& app, const std::optional<std::string>& program) {
  fs::path appex = app / "Contents/PlugIns/TessalyExtension.appex";
  fs::create_directories(appex / "Contents");
  // The host is pointed at this scratch bundle, so it gets the same Info.plist as the built
  // extension.
  fs::copy_file(
      std::string(TESSALY_TEST_BUNDLE) + "/Contents/PlugIns/TessalyExtension.appex/Contents/Info.plist",
      appex / "Contents/Info.plist");
  fs::create_directories(app / "Contents/MacOS");
  std::ofstream(app / "Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
         "<string>Stand-in</string></dict></plist>";
  if (program) {
    std::ofstream(app / "Contents/MacOS/Stand-in") << *program;
    fs::permissions(app / "Contents/MacOS/Stand-in", fs::perms::owner_all);
  }
  return appex;
}

TEST_F(HandlerTest, TheHostStartsTheApplicationBeforeItEndsAndKeepsItOffTheReplyStream) {
  testing::TempDir dir;
  // The script reaches the marker only after its cat has seen the end of input, so the marker also
  // proves that standard input was not left open. The final exec keeps the shell's process id, so
  // the id written from $$ is still that of the running sleep.
  fs::path marker = dir.path() / "started";
  // It talks on every stream it has, then stays, as an application does.
  std::string program =
      "#!/bin/sh\necho 'output of the application'\necho 'errors of the application' >&2\n"
      "cat\nprintf '%s\\n%s\\n' \"$$\" \"$1\" > '" +
      marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() +
      "'\nexec sleep 600\n";
  fs::path appex = appWithExtension(dir.path() / "Tessaly.app", program);
  std::ostringstream frames;
  ps::writeNativeMessage(frames, "{\"type\":\"open-app\"}");
  HostRun run = runHost(appex, frames.str(), dir.path());

  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.ended) << "the application holds the reply stream open";
  EXPECT_EQ(run.replies, std::vector<std::string>{"{\"opened\":true}"});
  EXPECT_EQ(run.leftover, 0u) << "bytes of the application in the reply stream";
  EXPECT_EQ(run.errors.find("errors of the application"), std::string::npos);

  // It was started, and runs on its own, on none of the host's streams.
  for (int i = 0; i < 2400 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto started = pf::files::read(marker);
  ASSERT_TRUE(started) << "the application never ran";
  std::istringstream lines(*started);
  pid_t pid = 0;
  std::string url;
  lines >> pid >> url;
  // Must stop the test here: with a pid of 0 the kill at the end would hit the test's own process
  // group.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(url, "lumora://open?from=safari");
  // Reads the descriptors of the live process through /proc, so this has to come before the kill
  // and works only where /proc exists.
  for (const char* fd : {"0", "1", "2"})
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd), "/dev/null") << fd;
  // A process whose session id is its own pid leads a session of its own, apart from the host's.
  EXPECT_EQ(getsid(pid), pid);
  ::kill(pid, SIGKILL);
}

TEST_F(HandlerTest, TheHostAnswersNotOpenedWhenTheApplicationCannotStart) {
  // The two cases fail at different points: one has no file to start, the other has an executable
  // file that begins like an ELF image but is none. The literal is split after \x7f because the E
  // that follows is a hex digit and would be read into the escape.
  struct Case {
    const char* name;
    std::optional<std::string> program;
  } cases[] = {{"no program", std::nullopt},
               {"not a program", std::string("\x7f"
                                             "ELF garbage")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fs::path appex = appWithExtension(dir.path() / "Tessaly.app", c.program);
    std::ostringstream frames;
    ps::writeNativeMessage(frames, "{\"type\":\"open-app\"}");
    // The second frame shows that a failed start does not end the host, which goes on to the next
    // message.
    ps::writeNativeMessage(frames, "{\"type\":\"take-app-events\"}");
    HostRun run = runHost(appex, frames.str(), dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.replies, (std::vector<std::string>{"{\"opened\":false}", "{\"events\":[]}"}));
    EXPECT_NE(run.errors.find("[vrel] opening the app failed: "), std::string::npos) << run.errors;
  }
}

TEST_F(HandlerTest, RepliesStayWithinWhatABrowserTakesAndTheRestWaitsForTheNextAsk) {
  // A hundred events of 20 KiB: two megabytes, twice what a browser takes in one message.
  for (int n = 0; n < 100; ++n) record("e", {{"n", n}, {"pad", std::string(20 * 1024, 'x')}});
  std::set<std::int64_t> seen;
  int asks = 0;
  // The padding alone is 100 times 20480 bytes, 2,048,000 in all, and one reply of 1,048,576 bytes
  // holds at most 51 such events. Two asks are therefore the fewest possible, and reaching 100 in
  // two means each reply carried at least 49. The cap of 5 ends the loop if events stop coming.
  for (; asks < 5 && seen.size() < 100; ++asks) {
    auto reply = answer({request(pf::Object{{"type", "take-app-events"}})});
    auto json = pf::serializeJSON(reply);
    ASSERT_TRUE(json);
    // The limit applies to the serialized text, which is what travels to the browser, so the size
    // is taken after serializeJSON.
    EXPECT_LE(json->size(), std::size_t{1} << 20);
    ASSERT_TRUE(reply.find("events") && reply.find("events")->asArray());
    EXPECT_FALSE(reply.find("events")->asArray()->empty());
    for (auto& event : *reply.find("events")->asArray()) {
      auto n = event.find("props")->integer("n");
      ASSERT_TRUE(n);
      // insert reports false for a number already seen. Together with the final count of 100 this
      // shows that each event came exactly once.
      EXPECT_TRUE(seen.insert(*n).second) << "event " << *n << " came twice";
    }
  }
  EXPECT_EQ(seen.size(), 100u) << "events were lost";
  EXPECT_EQ(asks, 2);
}

TEST_F(HandlerTest, AFrameAboveTheHostsBoundEndsItWithAMessageAndAFailure) {
  testing::TempDir dir;
  fs::path appex = appWithExtension(dir.path() / "Tessaly.app", std::nullopt);
  std::ostringstream frames;
  ps::writeNativeMessage(frames, "{\"type\":\"take-app-events\"}");
  // One byte over the bound: 64 times 1,048,576 is 67,108,864, plus 1. The length is written by
  // hand because only eight bytes of body follow it, so the host has to refuse on the announced
  // length without waiting for the rest.
  std::uint32_t tooLarge = (64u << 20) + 1;
  frames.write(reinterpret_cast<const char*>(&tooLarge), sizeof tooLarge);
  frames << "{\"type\":";
  HostRun run = runHost(appex, frames.str(), dir.path());
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.replies, std::vector<std::string>{"{\"events\":[]}"});  // what came before is answered
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.errors.find("TessalyExtension: a message of 67108865 bytes is larger than the 67108864 this "
                            "host takes"),
            std::string::npos)
      << run.errors;
}

}  // namespace
}  // namespace tessaly
