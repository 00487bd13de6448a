// The delegate's side of the status server: its routes, the status and models objects and the
// choice of model, on a test catalog and machine.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "StatusClient.h"
#include "core/ErrorReports.h"
#include "core/Localization.h"
#include "core/ModelTestSupport.h"
#include "core/StatusServer.h"
#include "core/UsageEvents.h"
#include "platform/appkit/Alert.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace appkit = platform::appkit;
using testing::entry;

// An origin the delegate accepts. Requests meant to fail for their body use it, so that the origin
// can't be the cause.
constexpr const char* kExtension = "chrome-extension://abcdefgh";

// A 16 GB machine: memory tier 1, so entries of tier 0 to 2 are offered; "mid" (tier 1) is the
// recommended one, "big" (tier 2) is heavy, "huge" (tier 3) and "broken" (tier -1) are not
// offered.
std::vector<ModelChoice> catalog() {
  // The size of "big" doesn't fit in 32 bits, so the tests that use it also check that byte counts
  // stay whole on their way into the JSON.
  return {entry("qwen", 0), entry("mid", 1), entry("big", 2, false, 5'000'000'000), entry("huge", 3),
          entry("broken", -1)};
}

// Most tests call the delegate's methods directly, with no socket between; just the last one goes
// through the real server. The delegate is built with the fixture, before SetUp runs.
class StatusAnswerTest : public ::testing::Test {
 protected:
  // Defaults and the list of shown alerts are shared by the whole process, so both are cleared
  // here and again in TearDown. The responder presses the first button, so an alert gets its
  // answer without a person.
  void SetUp() override {
    resetErrorReports();
    pf::UserDefaults::resetStandard();
    appkit::setAlertResponder([](appkit::Alert&) { return appkit::NSAlertFirstButtonReturn; });
    appkit::takeShownAlerts();
  }
  void TearDown() override {
    appkit::setAlertResponder(nullptr);
    appkit::takeShownAlerts();
    pf::UserDefaults::resetStandard();
  }

  // Gives 0 for an id that isn't in the catalog.
  static std::uintmax_t localModelBytes(const std::string& id) {
    for (const auto& m : MODELS())
      if (m.id == id) return static_cast<std::uintmax_t>(m.bytes);
    return 0;
  }
  void placeModelFile(const std::string& id) {
    fs::path folder = MODELS_DIR() / id;
    fs::create_directories(folder);
    // Of the catalog's size (a hole, taking no disk space): a shorter file is no model.
    fs::path file = folder / (id + "-Q4_K_M.gguf");
    // Creates the empty file first, because resize_file works only on one that exists.
    std::ofstream(file).close();
    fs::resize_file(file, localModelBytes(id));
  }
  // Reports a bad body without ending the test, as a function that returns a value can't use
  // ASSERT, and hands back an empty object so that the caller's comparisons fail visibly.
  static pf::Object object(const std::string& body) {
    auto value = pf::parseJSON(body);
    EXPECT_TRUE(value && value->asObject()) << body;
    return value && value->asObject() ? *value->asObject() : pf::Object{};
  }
  StatusResponse post(const std::string& body, const std::string& origin = kExtension) {
    return app->answerStatusRequest({"POST", "/model", origin, body});
  }
  // Keeps only the props of the matching events, in the order they were taken.
  std::vector<pf::Object> eventsNamed(const std::string& name) {
    std::vector<pf::Object> out;
    for (auto& e : takeAppEvents())
      if (e["event"] == pf::Value(name)) out.push_back(*e["props"].asObject());
    return out;
  }

  // The order matters: the temporary home and the test catalog are in place before the delegate is
  // built, and outlast it.
  testing::TempHome home;
  testing::ScopedCatalog machine{catalog()};
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>();
};

// Method and path must match exactly, case included. A known path with the wrong method is 404 as
// well, not 405.
TEST_F(StatusAnswerTest, Routes) {
  const struct {
    std::string method;
    std::string path;
    int status;
    bool statusObject;
  } cases[] = {
      {"GET", "/status", 200, true},  {"GET", "/", 200, true},        {"GET", "/models", 200, false},
      {"get", "/status", 404, false}, {"GET", "/Status", 404, false}, {"POST", "/status", 404, false},
      {"GET", "/model", 404, false},  {"PUT", "/model", 404, false},  {"DELETE", "/", 404, false},
  };
  for (const auto& c : cases) {
    auto answer = app->answerStatusRequest({c.method, c.path, kExtension, ""});
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    if (c.statusObject) {
      // Compared with a fresh status object, which works because no route tried here changes the
      // state.
      EXPECT_EQ(answer.body, app->statusJSON()) << c.method << " " << c.path;
    } else if (c.status == 404) {
      EXPECT_EQ(answer.body, "{}") << c.method << " " << c.path;
    }
  }
}

TEST_F(StatusAnswerTest, StatusObjectFollowsTheModelState) {
  pf::UserDefaults::standard().set("model", "mid");
  const struct {
    ModelState state;
    const char* word;
  } cases[] = {
      {ModelState::starting(), "starting"},
      {ModelState::loading(), "loading"},
      {ModelState::ready(), "ready"},
      {ModelState::failed(), "failed"},
  };
  for (const auto& c : cases) {
    app->modelState = c.state;
    auto status = object(app->statusJSON());
    // The whole object is compared, so the download's fields must be absent in these states, not
    // merely zero. The model is given by its display name, not its id.
    EXPECT_EQ(status, (pf::Object{{"model", "Model mid"}, {"state", c.word}})) << c.word;
  }

  app->modelState = ModelState::downloading(1234, 5'000'000'000, true);
  auto status = object(app->statusJSON());
  EXPECT_EQ(status, (pf::Object{{"model", "Model mid"},
                                {"state", "downloading"},
                                {"received", 1234},
                                {"total", 5000000000LL},
                                {"paused", true}}));
  // The kinds matter to a client as well as the values: a whole number for the bytes, and true
  // rather than 1.
  EXPECT_TRUE(status["received"].isInt());
  EXPECT_TRUE(status["paused"].isBool());
}

TEST_F(StatusAnswerTest, ModelsObjectListsTheOfferedEntries) {
  // "big" needs its file at full size to be listed as downloaded.
  placeModelFile("big");
  pf::UserDefaults::standard().set("model", "big");
  auto models = object(app->modelsJSON());
  EXPECT_EQ(models["current"], pf::Value("big"));
  EXPECT_EQ(models["memoryGB"], pf::Value(16));
  ASSERT_TRUE(models["models"].asArray());
  const auto& list = *models["models"].asArray();
  // Stops the test on a wrong count, since the loop below uses the list's size to index the three
  // expected rows.
  ASSERT_EQ(list.size(), 3u);  // "huge" and "broken" are not offered
  const struct {
    const char* id;
    const char* fit;
    bool downloaded;
  } expected[] = {{"qwen", "ok", false}, {"mid", "recommended", false}, {"big", "heavy", true}};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string id = expected[i].id;
    EXPECT_EQ(list[i], (pf::Value(pf::Object{{"id", id},
                                             {"name", "Model " + id},
                                             {"bytes", id == "big" ? 5000000000LL : 1000000000LL},
                                             {"note", "note_" + id},
                                             {"fit", expected[i].fit},
                                             {"downloaded", expected[i].downloaded}})))
        << id;
  }
}

// Each 403 row has a body that would be accepted, and each 400 row a good origin, so a row can
// fail for one reason only. "huge" and "broken" are in the catalog, yet get the same answer as an
// unknown id.
TEST_F(StatusAnswerTest, ChoiceOfModelIsRefused) {
  const struct {
    const char* name;
    std::string origin;
    std::string body;
    int status;
  } cases[] = {
      {"no origin", "", "{\"id\":\"mid\"}", 403},
      {"web page", "https://example.com", "{\"id\":\"mid\"}", 403},
      {"origin with a line break", "chrome-extension://a\r\nX: y", "{\"id\":\"mid\"}", 403},
      {"id not text", kExtension, "{\"id\": 5}", 400},
      {"no id", kExtension, "{\"model\":\"mid\"}", 400},
      {"not an object", kExtension, "[\"mid\"]", 400},
      {"not JSON", kExtension, "id=mid", 400},
      {"empty body (split POST cut short)", kExtension, "", 400},
      {"unknown id", kExtension, "{\"id\":\"nope\"}", 400},
      {"too heavy for this machine", kExtension, "{\"id\":\"huge\"}", 400},
      {"negative tier", kExtension, "{\"id\":\"broken\"}", 400},
  };
  for (const auto& c : cases) {
    auto answer = post(c.body, c.origin);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, "{}") << c.name;
  }
  // No choice was stored, so the current model is still the one used when none is set, and a
  // refusal shows the user no alert.
  EXPECT_EQ(app->currentModel().id, "qwen");
  EXPECT_TRUE(appkit::takeShownAlerts().empty());
}

TEST_F(StatusAnswerTest, ChoiceOfTheCurrentModelAnswersTheStatus) {
  pf::UserDefaults::standard().set("model", "mid");
  app->modelState = ModelState::ready();
  auto answer = post("{\"id\":\"mid\"}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(object(answer.body), (pf::Object{{"model", "Model mid"}, {"state", "ready"}}));
  EXPECT_EQ(app->currentModel().id, "mid");
}

// Room for the file plus two thousand million bytes (not 2 GiB) is needed; without it the
// disk-full alert is shown and the current model stays.
TEST_F(StatusAnswerTest, ChoiceThatDoesNotFitOnDisk) {
  // One byte short of the 7,000,000,000 needed, that is 6,999,999,999.
  machine.setFreeBytes(5'000'000'000 + 2'000'000'000 - 1);
  auto answer = post("{\"id\":\"big\"}");
  EXPECT_EQ(answer.status, 507);
  EXPECT_EQ(answer.body, "{}");
  EXPECT_EQ(app->currentModel().id, "qwen");
  auto alerts = appkit::takeShownAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].messageText, L("safari_app_disk_full_title"));
  auto events = eventsNamed("app_model_disk_full");
  ASSERT_EQ(events.size(), 1u);
  // The event carries the model's alias, not the id that was posted.
  EXPECT_EQ(events[0]["model"], pf::Value("big-alias"));
}

// A model that sits on disk needs no room, however full the disk is: the choice goes through
// to the switch, which for the current model does nothing.
TEST_F(StatusAnswerTest, DownloadedModelNeedsNoRoom) {
  machine.setFreeBytes(0);
  // Without the full-size file, zero free bytes would end in 507 as in the test above.
  placeModelFile("big");
  pf::UserDefaults::standard().set("model", "big");
  auto answer = post("{\"id\":\"big\"}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(appkit::takeShownAlerts().empty());
}

// The handler made at launch answers over the real server, and 404 "{}" once the delegate
// is gone.
TEST_F(StatusAnswerTest, LaunchHandlerHoldsTheDelegateWeakly) {
  // Port 0 lets the system pick a free port, read back below from the server. The variable is
  // removed right after the start so that later tests don't inherit it.
  setenv("TESSALY_STATUS_SERVER_PORT", "0", 1);
  app->startStatusServer();
  unsetenv("TESSALY_STATUS_SERVER_PORT");
  // Held here so that the server goes on listening after the delegate is released.
  auto server = app->statusServer;
  ASSERT_TRUE(server && server->isListening());
  tessaly::testing::ClientScript script;
  script.port = *server->port();
  script.pieces = {"GET /status HTTP/1.1\r\n\r\n"};
  auto answer = tessaly::testing::parseAnswer(tessaly::testing::exchange(script).received);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, app->statusJSON());

  // Releases the test's reference to the delegate. If the handler held a strong one, the second
  // exchange would still answer 200.
  app.reset();
  auto gone = tessaly::testing::parseAnswer(tessaly::testing::exchange(script).received);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "{}");
  server->stop();
}

}  // namespace
}  // namespace tessaly
