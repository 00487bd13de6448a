// The runtime on the real WebKit with the bundle's own runtime page and extension: the boot
// object before the scripts, requests and ports through the background script (checks answered
// by a stand-in model server on 127.0.0.1), storage to the file, restart after the page's
// process ends, and usage reports through the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "extension-runtime/ExtensionRuntime.h"
#include "fixtures/TestHttpServer.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TempHome.h"

namespace tessaly::testing {
namespace {

namespace pf = platform::foundation;

// A model server that corrects "teh" and "has" the way a model would, whole sentence back.
TestHttpServer::Response correction(const TestHttpServer::Request& request) {
  // A body that does not parse, or has no messages array, leaves the text empty, and the reply is
  // still a 200 whose content is an empty string. Otherwise the sentence is taken from the last
  // message.
  auto body = pf::parseJSON(request.body);
  std::string text;
  if (body)
    if (const pf::Value* messages = body->find("messages"); messages && messages->asArray())
      text = messages->asArray()->back().string("content").value_or("");
  // A model that has nothing to say.
  if (text.find("mute") != std::string::npos) text.clear();
  for (auto [from, to] : {std::pair<std::string, std::string>{"teh", "the"}, {"has", "have"}}) {
    // The search resumes behind the inserted text, so a replacement that contained its own pattern
    // could not keep the loop going.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  pf::Object answer{
      {"choices", pf::Array{pf::Object{{"message", pf::Object{{"role", "assistant"}, {"content", text}}}}}}};
  return {200, {{"Content-Type", "application/json"}}, *pf::serializeJSON(pf::Value(answer))};
}

// Runs a live runtime against two local servers. The constructor prepares the surroundings but
// starts nothing, so a test can still change modelReady or the defaults before it calls
// startReady().
class RuntimeDisplayTest : public ::testing::Test {
 protected:
  RuntimeDisplayTest() {
    // The flag is read on each request, so a test can take the model away and bring it back while
    // the runtime is running. While it is false the answer is a 503 with an error body.
    model.route("/v1/chat/completions", [this](const TestHttpServer::Request& request) {
      if (!modelReady) return TestHttpServer::Response{503, {}, R"({"error":{"code":503}})"};
      return correction(request);
    });
    telemetry.route("/t", [](const TestHttpServer::Request&) { return TestHttpServer::Response{}; });
    // The port is known only once the server object exists, and both variables must be in place
    // before startReady() makes a runtime.
    setenv("TESSALY_MODEL_SERVER_PORT", std::to_string(model.port()).c_str(), 1);
    setenv("TESSALY_TELEMETRY_ENDPOINT", telemetry.url("/t").c_str(), 1);
    pf::UserDefaults::resetStandard();
  }
  // The members are destroyed after this body, so the runtime is stopped and released while the
  // servers and the private home still exist. The variables and the shared defaults belong to the
  // whole process and would otherwise reach the next test.
  ~RuntimeDisplayTest() override {
    if (runtime) runtime->stop();
    runtime.reset();
    unsetenv("TESSALY_MODEL_SERVER_PORT");
    unsetenv("TESSALY_TELEMETRY_ENDPOINT");
    pf::UserDefaults::resetStandard();
  }
  // A failed ASSERT here returns from this helper only, not from the test that called it. It can
  // be called again after the old runtime is released, as a second launch over the same home.
  void startReady() {
    // The callback holds its own reference to the list, so logging does not depend on the fixture
    // object itself.
    auto lines = lines_;
    runtime =
        ExtensionRuntime::make(true, false, [lines](const std::string& line) { lines->push_back(line); });
    runtime->start();
    ASSERT_TRUE(runtime->webView()) << (lines_->empty() ? "" : lines_->back());
    ASSERT_TRUE(pf::MainLoop::runUntil([&] { return runtime->ready(); }, 30)) << joined();
  }
  // The page's process ends; waits until the page is back and ready.
  void endThePagesProcess() {
    // Counts the log lines that begin with the ready text; rfind with position 0 is a prefix test.
    auto readyLines = [&] {
      return std::count_if(lines_->begin(), lines_->end(),
                           [](const std::string& line) { return line.rfind("[runtime] ready", 0) == 0; });
    };
    // The count is taken before the process ends because ready() alone could still be answering
    // for the old page. Only an additional ready line proves that a new page came up.
    auto before = readyLines();
    runtime->webView()->terminateWebContentProcess();
    ASSERT_TRUE(pf::MainLoop::runUntil([&] { return readyLines() > before && runtime->ready(); }, 60))
        << joined();
  }
  // The value of an expression in the runtime page.
  std::optional<pf::Value> evaluate(const std::string& script) {
    // An empty result stands for a script error as well as for a missing value, so a test that
    // expects undefined compares inside the script and gets a boolean back.
    bool done = false;
    std::optional<pf::Value> result;
    runtime->webView()->evaluateJavaScript(script, [&](std::optional<pf::Value> value, auto error) {
      done = true;
      if (!error) result = std::move(value);
    });
    EXPECT_TRUE(pf::MainLoop::runUntil([&] { return done; }, 30)) << script;
    return result;
  }
  // A file that cannot be read is treated as empty text, which is not valid JSON, so callers have
  // to check the result before using it.
  std::optional<pf::Value> storedFile() const {
    return pf::parseJSON(pf::files::read(ExtensionRuntime::storageURL()).value_or(""));
  }
  std::string joined() const {
    std::string out;
    for (const auto& line : *lines_) out += line + "\n";
    return out;
  }
  // Messages of one type that arrived on a port, in order.
  static std::vector<pf::Object> ofType(const std::vector<pf::Object>& messages, const std::string& type) {
    // The matches are copied, so a returned list stays valid while more messages arrive on the
    // port.
    std::vector<pf::Object> out;
    for (const auto& m : messages)
      if (pf::Value(m).string("type") == type) out.push_back(m);
    return out;
  }
  static pf::Object item(const std::string& id, const std::string& text) {
    return {{"id", id}, {"text", text}, {"page", -1}, {"chat", false}, {"keep", pf::Array{}}, {"before", ""}};
  }
  static pf::Object check(pf::Array items) {
    return {{"type", "check"}, {"fieldId", "native-field"}, {"items", std::move(items)}, {"urgent", 1}};
  }

  // Members are built in this order and destroyed in reverse: the home exists before the servers,
  // and both servers exist before the constructor body asks for their port and URL.
  TempHome home;
  // Atomic, so the route handler may read it on a different thread from the test that writes it.
  std::atomic<bool> modelReady{true};
  TestHttpServer model;
  TestHttpServer telemetry;
  std::shared_ptr<ExtensionRuntime> runtime;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(RuntimeDisplayTest, BootsRoundTripsARequestAndChecksOnAPort) {
  startReady();
  // The ready line carries the manifest's version, which the page read from its boot object.
  auto manifest = pf::parseJSON(*pf::files::read(*ExtensionRuntime::extensionRoot() / "manifest.json"));
  EXPECT_EQ(pf::UserDefaults::standard().stringForKey("runtimeVersion"), manifest->string("version"));

  bool replied = false;
  // Starts with a value, so the later check for an empty answer shows that the callback replaced
  // it and not merely that nothing happened.
  std::optional<pf::Value> answer = pf::Value("unset");
  runtime->send({{"type", "something-else"}}, [&](auto response) {
    replied = true;
    answer = response;
  });
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return replied; }, 10));
  EXPECT_FALSE(answer);

  auto port = runtime->connect("vrel", {{"url", "native://com.example.Notes"}});
  std::vector<pf::Object> messages;
  port->onMessage = [&](const pf::Object& m) { messages.push_back(m); };
  pf::Array items{pf::Object{{"id", "c1"},
                             {"text", "I has teh cat. "},
                             {"page", -1},
                             {"chat", false},
                             {"keep", pf::Array{}},
                             {"before", ""}}};
  port->post({{"type", "check"}, {"fieldId", "native-field"}, {"items", items}, {"urgent", 1}});
  // The pointer leads into the messages vector and is good only until the next message is added,
  // so the lambda is called afresh for each use.
  auto results = [&]() -> const pf::Object* {
    for (const auto& m : messages)
      if (pf::Value(m).string("type") == "results") return &m;
    return nullptr;
  };
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return results() != nullptr; }, 30))
      << joined() << (messages.empty() ? "" : *pf::serializeJSON(pf::Value(messages.back())));
  // Offsets count in the sentence as sent, not as corrected: "has" starts at 2 and "teh" at 6,
  // although "have" is one letter longer and moves "the" to 7 in the model's answer.
  auto expected = pf::parseJSON(R"([{"id":"c1","fixes":[
      {"start":2,"length":3,"original":"has","replacement":"have","category":"spelling"},
      {"start":6,"length":3,"original":"teh","replacement":"the","category":"spelling"}]}])");
  EXPECT_EQ(*pf::Value(*results()).find("results"), *expected);
  // Both fixes have to come from a single model request for the item.
  EXPECT_EQ(model.requestCount("/v1/chat/completions"), 1u);
}

TEST_F(RuntimeDisplayTest, ChecksWaitForTheModelAndEarlierItemsSurviveANewerRequest) {
  // Set before the start, so the runtime meets an unavailable model from its first request on.
  modelReady = false;
  startReady();
  auto port = runtime->connect("vrel", {{"url", "native://com.example.Notes"}});
  std::vector<pf::Object> messages;
  port->onMessage = [&](const pf::Object& m) { messages.push_back(m); };
  port->post(check({item("c1", "I has a cat.")}));
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !ofType(messages, "status").empty(); }, 10)) << joined();
  EXPECT_EQ(ofType(messages, "status").front().at("unavailable"), pf::Value(true));

  // A newer request while the model is away: its item goes first, the earlier one is kept.
  port->post(check({item("c2", "Teh dog runs.")}));
  // The condition is never true, so this simply runs the main loop for 0.3 seconds, giving the
  // second check time to reach the page before the model returns.
  pf::MainLoop::runUntil([] { return false; }, 0.3);
  modelReady = true;
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return ofType(messages, "results").size() >= 2; }, 20))
      << joined();
  auto results = ofType(messages, "results");
  EXPECT_EQ(pf::Value(results[0]).find("results")->asArray()->front().string("id"), "c2");
  EXPECT_EQ(pf::Value(results[1]).find("results")->asArray()->front().string("id"), "c1");
  // The 503 answers count as waiting, not as failure: the port hears about them through status
  // messages only.
  EXPECT_TRUE(ofType(messages, "failed").empty());
  EXPECT_EQ(ofType(messages, "status").back().at("unavailable"), pf::Value(false));

  // An empty answer is a failed attempt, never a fix that deletes the sentence.
  port->post(check({item("c3", "A mute answer.")}));
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !ofType(messages, "failed").empty(); }, 10)) << joined();
  auto failed = pf::Value(ofType(messages, "failed").front());
  EXPECT_EQ(failed.string("reason"), "error");
  EXPECT_EQ(*failed.find("ids"), pf::Value(pf::Array{"c3"}));
  // Still the two earlier results, so the empty answer produced a failure message and no result
  // for c3.
  EXPECT_EQ(ofType(messages, "results").size(), 2u);
}

TEST_F(RuntimeDisplayTest, StoragePersistsAndTheProcessEndRestartsThePage) {
  startReady();
  runtime->setStorage({{"quickActionsEnabled", false}});
  ASSERT_TRUE(
      pf::MainLoop::runUntil([&] { return runtime->latestStorage().count("quickActionsEnabled"); }, 10));
  // The page reports the change and the whole storage in two messages; the file follows the second.
  std::optional<pf::Value> stored;
  ASSERT_TRUE(pf::MainLoop::runUntil(
      [&] {
        // The file is read again on each pass, since it may be absent or hold older contents until
        // the page's second message has been handled.
        stored = pf::parseJSON(pf::files::read(ExtensionRuntime::storageURL()).value_or(""));
        return stored && stored->asObject() && stored->asObject()->count("quickActionsEnabled");
      },
      10));
  EXPECT_EQ(stored->boolean("quickActionsEnabled"), false);

  auto port = runtime->connect("vrel", {});
  // Gives the new port time to reach the page before the process is ended under it.
  pf::MainLoop::runUntil([] { return false; }, 0.2);
  runtime->webView()->terminateWebContentProcess();
  // The closed port shows that the runtime has noticed the end. Asking ready() straight away could
  // still get the old page's answer.
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !port->open; }, 10));
  EXPECT_TRUE(runtime->ports().empty());
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return runtime->ready(); }, 30)) << joined();
  bool sawEnd = false;
  for (const auto& line : *lines_)
    if (line == "[runtime] the web view's process ended; restarting") sawEnd = true;
  EXPECT_TRUE(sawEnd) << joined();

  // The page is back, and answers again.
  bool replied = false;
  // Only the arrival of a reply matters here, so its content is ignored.
  runtime->send({{"type", "x"}}, [&](auto) { replied = true; });
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return replied; }, 10));
}

TEST_F(RuntimeDisplayTest, StorageSetAfterTheProcessEndedSurvivesTheNextEndAndTheNextLaunch) {
  startReady();
  // The private home has no earlier storage, so the first page is told it is an installation.
  // Pages after a restart or a later launch must not see that reason again.
  EXPECT_EQ(evaluate("self.__qivBoot.installReason"), pf::Value("install"));
  endThePagesProcess();
  EXPECT_EQ(evaluate("self.__qivBoot.installReason === undefined"), pf::Value(true));

  // The user switches quick actions off in the page that came back.
  evaluate("browser.storage.local.set({quickActionsEnabled: false}); 0");
  ASSERT_TRUE(pf::MainLoop::runUntil(
      [&] {
        auto stored = storedFile();
        return stored && stored->boolean("quickActionsEnabled") == false;
      },
      10))
      << joined();

  // After one more end the page boots with it, and its next write keeps it.
  endThePagesProcess();
  // The restarted page has to boot with the storage as last changed, not as it stood when the
  // runtime was started.
  EXPECT_EQ(evaluate("self.__qivBoot.storage.quickActionsEnabled"), pf::Value(false));
  EXPECT_EQ(evaluate("self.__qivBoot.installReason === undefined"), pf::Value(true));
  // This write names only the second key. Had the page booted with outdated storage, writing the
  // whole storage back would lose quickActionsEnabled, which the checks below look for. The
  // trailing 0 gives the script a plain value instead of a promise.
  evaluate("browser.storage.local.set({quickActionsOffHosts: ['a.example']}); 0");
  std::optional<pf::Value> stored;
  ASSERT_TRUE(pf::MainLoop::runUntil(
      [&] {
        stored = storedFile();
        return stored && stored->find("quickActionsOffHosts");
      },
      10))
      << joined();
  EXPECT_EQ(stored->boolean("quickActionsEnabled"), false);
  EXPECT_EQ(runtime->latestStorage().at("quickActionsEnabled"), pf::Value(false));

  // The next launch: a new runtime over the same storage file.
  runtime->stop();
  // The old runtime is released before the next is made, while the home and its storage file stay,
  // as they would between two launches.
  runtime.reset();
  startReady();
  EXPECT_EQ(
      evaluate("JSON.stringify([self.__qivBoot.storage.quickActionsEnabled, "
               "self.__qivBoot.storage.quickActionsOffHosts, self.__qivBoot.installReason === undefined])"),
      pf::Value(R"([false,["a.example"],true])"));
  EXPECT_EQ(runtime->latestStorage().at("quickActionsEnabled"), pf::Value(false));
}

TEST_F(RuntimeDisplayTest, UsageReportsLeaveThroughTheRelayOnlyWhileAllowed) {
  auto& defaults = pf::UserDefaults::standard();
  // Set before the start, so the runtime already finds the notice marked as shown when the first
  // report is sent.
  defaults.set("usageStatsNoticeShown", true);
  startReady();
  runtime->send(
      {{"type", "vrel-telemetry"}, {"event", "field_check_summarized"}, {"props", pf::Object{{"n", 2}}}},
      nullptr);
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return telemetry.requestCount("/t") >= 1; }, 10)) << joined();
  auto report = pf::parseJSON(telemetry.requests("/t").front().body);
  ASSERT_TRUE(report);
  // The event keeps its name, and its props arrive as properties with the app name added: n is
  // still 2 beside "mac_app".
  EXPECT_EQ(report->string("event"), "field_check_summarized");
  EXPECT_EQ(report->find("properties")->string("app"), "mac_app");
  EXPECT_EQ(report->find("properties")->integer("n"), 2);

  // Switched off through the scripts' own storage: nothing more leaves.
  runtime->setStorage({{"usageStatsEnabled", false}});
  defaults.set("usageStatsEnabled", false);
  // Waits until the changed setting shows in the runtime's latest storage, so the next event is
  // sent after the switch has taken effect.
  ASSERT_TRUE(pf::MainLoop::runUntil(
      [&] { return runtime->latestStorage().at("usageStatsEnabled") == pf::Value(false); }, 10));
  runtime->send({{"type", "vrel-telemetry"}, {"event", "field_checked"}, {"props", pf::Object{}}}, nullptr);
  // The absence of a report cannot be waited for, so the loop runs a full second and the count
  // must still be 1.
  pf::MainLoop::runUntil([] { return false; }, 1.0);
  EXPECT_EQ(telemetry.requestCount("/t"), 1u);
}

}  // namespace
}  // namespace tessaly::testing
