// The delegate's model-choice operations: the current entry, the automatic first choice, the
// menu notes and checks, and the three ways the user changes the model.
#include <gtest/gtest.h>

#include <fstream>

#include "AppDelegate.h"
#include "core/Localization.h"
#include "core/ModelTestSupport.h"
#include "core/UsageEvents.h"
#include "models/ServerStandIns.h"
#include "platform/appkit/Alert.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace appkit = platform::appkit;
using testing::entry;
using testing::ScopedCatalog;
using testing::serverCalls;

// Drives an AppDelegate through its model choices against a small fixed catalog and checks what is
// left in the user defaults, the event queue, the menu items, the shown alerts and the recorded
// server calls. The fixture installs the catalog together with a memory size and a free-space
// figure, and those numbers decide which entry is picked or refused. Events, alerts and server
// calls outlive a single test, so SetUp empties them before the body runs. Taking events or alerts
// also removes them, so a later check in the same test sees only what happened since the last one.
constexpr std::uint64_t GiB = 1ull << 30;

pf::UserDefaults& defaults() { return pf::UserDefaults::standard(); }

// Empties the whole event queue and keeps the props of the events with this name, in order. Events
// with other names are dropped too, so a test cannot ask for a second name afterwards. Each kept
// event must carry an object under "props".
std::vector<pf::Object> eventsNamed(const std::string& name) {
  std::vector<pf::Object> out;
  for (auto& e : takeAppEvents())
    if (e["event"] == pf::Value(name)) out.push_back(*e["props"].asObject());
  return out;
}

// Makes an entry count as downloaded. The folder is named by the entry's id, and the file length
// must equal the catalog's byte count.
void putModelFile(const ModelChoice& model, const std::string& name = "model.gguf") {
  fs::path folder = MODELS_DIR() / model.id;
  fs::create_directories(folder);
  // A file of the catalog's size (a hole, taking no disk space): a shorter one is no model.
  std::ofstream(folder / name).close();
  // This overload throws when the length cannot be set, so a failure ends the test instead of
  // leaving an empty file behind.
  fs::resize_file(folder / name, static_cast<std::uintmax_t>(model.bytes));
}

// A 16 GB machine (memory tier 1) with base, an alternative, a tier-1 entry and a heavy one.
std::vector<ModelChoice> catalog() {
  // The sizes are spaced so that free space can separate the entries: with the 2,000,000,000 byte
  // margin, qwen needs 3,000,000,000 free, alt 4,000,000,000 and mid 5,000,000,000. With 16 GB of
  // memory mid is the recommended entry, with 8 GB it is qwen.
  return {entry("qwen", 0, false, 1'000'000'000), entry("alt", 1, true, 2'000'000'000),
          entry("mid", 1, false, 3'000'000'000), entry("big", 2, false, 5'000'000'000),
          entry("hidden", -1, false, 1'000)};
}

// Members are built in this order and destroyed in reverse, so the temporary home exists before
// the delegate is made and outlasts it.
class ModelChoiceActionsTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  // Optional so that a test can replace the catalog, the memory and the free space while it runs.
  std::optional<ScopedCatalog> scoped;
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>();
  std::vector<appkit::Alert> alerts;

  void SetUp() override {
    ASSERT_TRUE(testing::serverStandInsInUse())
        << "the real model-server operations are linked into this program; give these tests their seams";
    serverCalls().clear();
    use(catalog());
    takeAppEvents();
    // Answers each alert with its first button, so a test that raises one carries on without a
    // user.
    appkit::setAlertResponder([](appkit::Alert&) { return appkit::NSAlertFirstButtonReturn; });
    appkit::takeShownAlerts();
  }
  void TearDown() override { appkit::setAlertResponder(nullptr); }

  // The default free space is the largest 64-bit value, so room decides nothing unless a test
  // passes its own figure.
  void use(std::vector<ModelChoice> models, std::uint64_t memory = 16 * GiB,
           std::int64_t freeBytes = INT64_MAX) {
    // The previous override ends before the next one is installed, so the two never overlap.
    scoped.reset();
    scoped.emplace(std::move(models), memory, true, freeBytes);
  }
  // Empty when the key is absent, which lets a test tell "nothing stored" from a stored id.
  std::optional<std::string> stored(const std::string& key) { return defaults().stringForKey(key); }
};

TEST_F(ModelChoiceActionsTest, CurrentModelFallsBackToTheBaseEntry) {
  EXPECT_EQ(app->currentModel().id, "qwen");
  defaults().set("model", "mid");
  EXPECT_EQ(app->currentModel().id, "mid");
  defaults().set("model", "gone");
  EXPECT_EQ(app->currentModel().id, "qwen");
  EXPECT_EQ(stored("model"), "gone");  // nothing rewrites the stored value
  // A value that is not text takes the same fallback: the number 3 names no entry, however it is
  // read.
  defaults().set("model", 3);
  EXPECT_EQ(app->currentModel().id, "qwen");
}

TEST_F(ModelChoiceActionsTest, FirstChoice) {
  // The margin that must stay free beyond the model itself. The second case has 1,000,000,000 +
  // 2,000,000,000 bytes free, just enough for qwen, while mid would need 5,000,000,000.
  const std::int64_t room = 2'000'000'000;
  const struct {
    const char* name;
    std::uint64_t memory;
    std::int64_t freeBytes;
    // When set, the pick no longer counts as a first choice: the base entry is stored without an
    // event, and an upgrade is offered only if the machine could take a better one.
    bool ranBefore;         // "openAtStartDefaultApplied"
    // With no free space, mid on disk is still picked as a first choice because it needs no
    // download. With only qwen on disk, qwen is kept and the upgrade to mid is offered instead.
    const char* localFile;  // an entry whose file is on disk
    const char* picked;
    bool autoPicked;                      // the event and "speedCheckPending"
    std::optional<bool> upgradeOffered;   // absent: not written
    std::optional<bool> recommendedProp;  // the event's "recommended"
  } cases[] = {
      {"fresh, room for the recommended entry", 16 * GiB, INT64_MAX, false, nullptr, "mid", true, {}, true},
      {"fresh, room only for the base entry",
       16 * GiB,
       1'000'000'000 + room,
       false,
       nullptr,
       "qwen",
       true,
       {},
       false},
      {"fresh, room for nothing: recommended all the same",
       16 * GiB,
       0,
       false,
       nullptr,
       "mid",
       true,
       {},
       true},
      {"fresh, no room but a smaller entry on disk", 16 * GiB, 0, false, "qwen", "qwen", false, true, {}},
      {"fresh, a candidate on disk", 16 * GiB, 0, false, "mid", "mid", true, {}, true},
      {"fresh 8 GB machine", 8 * GiB, INT64_MAX, false, nullptr, "qwen", true, {}, true},
      {"ran before", 16 * GiB, INT64_MAX, true, nullptr, "qwen", false, true, {}},
      {"ran before on 8 GB", 8 * GiB, INT64_MAX, true, nullptr, "qwen", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each case: the model stored by the previous case would otherwise make this
    // one look already decided.
    testing::TempHome caseHome;
    use(catalog(), c.memory, c.freeBytes);
    takeAppEvents();
    if (c.ranBefore) defaults().set("openAtStartDefaultApplied", true);
    // The lookup uses the installed catalog, so it must follow the call to use(), and the id must
    // be in that catalog or the dereference is invalid.
    if (c.localFile) putModelFile(*modelWithID(c.localFile));
    app->chooseInitialModel();
    EXPECT_EQ(stored("model"), c.picked);
    auto events = eventsNamed("app_model_auto_picked");
    // Checks presence and not truth, because a key written as false would also read as false.
    EXPECT_EQ(defaults().object("speedCheckPending").has_value(), c.autoPicked);
    // Three outcomes are told apart: written true, written false, and not written at all.
    if (c.upgradeOffered)
      EXPECT_EQ(defaults().object("upgradeOffered"), pf::Value(*c.upgradeOffered));
    else
      EXPECT_FALSE(defaults().object("upgradeOffered"));
    if (!c.autoPicked) {
      EXPECT_TRUE(events.empty());
      // The cases without an event leave recommendedProp empty, so they must not reach the
      // dereference below.
      continue;
    }
    EXPECT_TRUE(defaults().boolForKey("speedCheckPending"));
    ASSERT_EQ(events.size(), 1u);
    const ModelChoice& picked = *modelWithID(c.picked);
    // The event names the model by its alias, not its id, and gives the memory in whole units: 16
    // * 2^30 / 2^30 is 16.
    EXPECT_EQ(events[0], (pf::Object{{"model", picked.alias},
                                     {"ram_gb", static_cast<std::int64_t>(c.memory / GiB)},
                                     {"recommended", *c.recommendedProp},
                                     {"intel", true},
                                     {"gpu_cores", 0}}));
  }
}

TEST_F(ModelChoiceActionsTest, AStoredModelIsLeftAlone) {
  // The id is in no catalog entry, yet it still counts as a stored choice and must not be
  // overwritten.
  defaults().set("model", "gone");
  app->chooseInitialModel();
  EXPECT_EQ(stored("model"), "gone");
  EXPECT_FALSE(defaults().object("speedCheckPending"));
  EXPECT_TRUE(eventsNamed("app_model_auto_picked").empty());
}

TEST_F(ModelChoiceActionsTest, TheFreeSpaceRuleIsTwoThousandMillionBytes) {
  // Exactly bytes + 2,000,000,000 fits; one byte less does not.
  for (std::int64_t slack : {0, -1}) {
    testing::TempHome caseHome;
    // With slack 0 there are 5,000,000,000 bytes free and mid fits. With -1 there are
    // 4,999,999,999, and the choice drops to qwen although alt would fit, so an alternative is not
    // used as the fallback.
    use(catalog(), 16 * GiB, 3'000'000'000 + 2'000'000'000 + slack);
    app->chooseInitialModel();
    EXPECT_EQ(stored("model"), slack == 0 ? "mid" : "qwen") << slack;
  }
}

TEST_F(ModelChoiceActionsTest, Notes) {
  EXPECT_EQ(app->modelNote(*modelWithID("mid")), L("safari_app_model_recommended", {"note_mid"}));
  // The line above ties the note to its localization key; this one pins the text the user reads.
  EXPECT_EQ(app->modelNote(*modelWithID("mid")), "note_mid · Recommended for this computer");
  // The entry is of tier 2 and the machine of tier 1, which earns the warning.
  EXPECT_EQ(app->modelNote(*modelWithID("big")), "note_big · May be slow on this computer");
  EXPECT_EQ(app->modelNote(*modelWithID("qwen")), "note_qwen");
  EXPECT_EQ(app->modelNote(*modelWithID("alt")), "note_alt");  // not recommended, not heavy
}

TEST_F(ModelChoiceActionsTest, ChecksFollowTheCurrentModel) {
  auto item = [](pf::Value represented) {
    auto i = appkit::MenuItem::make("m");
    i->representedObject = std::move(represented);
    // Starting from mixed, an item that the refresh skips would show up as neither on nor off.
    i->state = appkit::ControlState::mixed;
    return i;
  };
  // The last two items hold a number and nothing, which match no model and must end up off.
  app->modelItems = {item("qwen"), item("mid"), item(pf::Value(7)), item(pf::Value())};
  defaults().set("model", "mid");
  app->refreshModelChecks();
  std::vector<appkit::ControlState> states;
  for (auto& i : app->modelItems) states.push_back(i->state);
  using S = appkit::ControlState;
  EXPECT_EQ(states, (std::vector<S>{S::off, S::on, S::off, S::off}));
}

TEST_F(ModelChoiceActionsTest, ChoosingFromTheMenu) {
  app->modelItems = {appkit::MenuItem::make("Q"), appkit::MenuItem::make("M")};
  app->modelItems[0]->representedObject = "qwen";
  app->modelItems[1]->representedObject = "mid";
  app->upgradeItem = appkit::MenuItem::make("Upgrade");
  app->noticeItem = appkit::MenuItem::make("Notice");
  // Both flags start true so that the steps below can show which action clears which flag.
  defaults().set("upgradeOffered", true);
  defaults().set("speedCheckPending", true);

  auto unknown = appkit::MenuItem::make("x");
  unknown->representedObject = "gone";
  // An item whose id is unknown, or is not text, is ignored completely: no event, and the upgrade
  // offer stays.
  app->chooseModel(*unknown);
  auto notText = appkit::MenuItem::make("y");
  notText->representedObject = pf::Value(1);
  app->chooseModel(*notText);
  EXPECT_TRUE(eventsNamed("app_model_clicked").empty());
  EXPECT_TRUE(defaults().boolForKey("upgradeOffered"));

  // The current entry: recorded, the upgrade offer withdrawn, nothing restarted.
  app->chooseModel(*app->modelItems[0]);
  auto events = eventsNamed("app_model_clicked");
  ASSERT_EQ(events.size(), 1u);
  // No model is stored yet, so qwen is current by fallback and choosing it changes nothing.
  EXPECT_EQ(events[0], (pf::Object{{"model", "qwen-alias"}, {"changed", false}, {"recommended", false}}));
  EXPECT_FALSE(defaults().boolForKey("upgradeOffered"));
  EXPECT_TRUE(app->upgradeItem->hidden);
  EXPECT_TRUE(serverCalls().stopServer.empty());
  EXPECT_EQ(serverCalls().startModel, 0);
  // Picking the current entry again keeps the pending speed check; only the real change further
  // down clears it.
  EXPECT_TRUE(defaults().boolForKey("speedCheckPending"));

  // Another entry: stored, the server restarted with `stopping` held during the stop.
  app->chooseModel(*app->modelItems[1]);
  events = eventsNamed("app_model_clicked");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (pf::Object{{"model", "mid-alias"}, {"changed", true}, {"recommended", true}}));
  EXPECT_EQ(stored("model"), "mid");
  EXPECT_FALSE(defaults().boolForKey("speedCheckPending"));
  // The flag is written as false and not removed, so the key is still present.
  EXPECT_TRUE(defaults().object("speedCheckPending").has_value());
  EXPECT_TRUE(app->noticeItem->hidden);
  EXPECT_EQ(app->modelItems[0]->state, appkit::ControlState::off);
  EXPECT_EQ(app->modelItems[1]->state, appkit::ControlState::on);
  EXPECT_EQ(serverCalls().stopServer, std::vector<bool>{true});
  EXPECT_FALSE(app->stopping);
  EXPECT_EQ(serverCalls().startModel, 1);
  EXPECT_TRUE(appkit::takeShownAlerts().empty());
}

TEST_F(ModelChoiceActionsTest, UpgradeGoesToTheRecommendedEntry) {
  app->upgradeModel();
  auto events = eventsNamed("app_model_upgrade_clicked");
  ASSERT_EQ(events.size(), 1u);
  // With nothing stored, "from" is the fallback entry, and the target comes from the machine's 16
  // GB.
  EXPECT_EQ(events[0], (pf::Object{{"model", "mid-alias"}, {"from", "qwen-alias"}, {"ram_gb", 16}}));
  EXPECT_EQ(stored("model"), "mid");
  EXPECT_EQ(serverCalls().startModel, 1);
}

TEST_F(ModelChoiceActionsTest, SwitchingNeedsRoomUnlessTheFileIsThere) {
  const ModelChoice big = *modelWithID("big");  // 5,000,000,000 bytes
  app->upgradeItem = appkit::MenuItem::make("Upgrade");
  defaults().set("upgradeOffered", true);

  // One byte short: the disk-full alert, and everything stays as it was.
  scoped->setFreeBytes(big.bytes + 2'000'000'000 - 1);
  app->switchModel(big);
  EXPECT_EQ(stored("model"), std::nullopt);
  // The offer is withdrawn even though the switch is refused; the model and the server are what
  // stay unchanged.
  EXPECT_FALSE(defaults().boolForKey("upgradeOffered"));
  EXPECT_TRUE(app->upgradeItem->hidden);
  EXPECT_EQ(serverCalls().startModel, 0);
  EXPECT_TRUE(serverCalls().stopServer.empty());
  auto alerts = appkit::takeShownAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].messageText, "Not enough disk space");
  auto diskFull = eventsNamed("app_model_disk_full");
  ASSERT_EQ(diskFull.size(), 1u);
  EXPECT_EQ(diskFull[0], (pf::Object{{"model", "big-alias"}}));

  // The file on disk needs no room.
  putModelFile(big);
  // Free space is still one byte short here, so only the file on disk can let this switch through.
  app->switchModel(big);
  EXPECT_EQ(stored("model"), "big");
  EXPECT_EQ(serverCalls().startModel, 1);
  // Removed so that the next switch depends on free space again.
  fs::remove_all(MODELS_DIR() / "big");

  // Exactly enough room.
  defaults().set("model", "qwen");
  scoped->setFreeBytes(big.bytes + 2'000'000'000);
  app->switchModel(big);
  EXPECT_EQ(stored("model"), "big");
  // The count runs on from the earlier switch, so 2 means exactly one more start.
  EXPECT_EQ(serverCalls().startModel, 2);
  EXPECT_TRUE(appkit::takeShownAlerts().empty());
}

// The launch sequence picks the model before it applies the login-item default, so the very
// first launch is seen as one.
TEST_F(ModelChoiceActionsTest, LaunchChoosesBeforeTheLoginItemDefault) {
  pf::ScopedVirtualClock clock;
  pf::ProcessInfo::processInfo().setOperatingSystemVersion({15, 0, 0});
  testing::ScopedEnv hub("TESSALY_HUB_HOST", "http://127.0.0.1:9");
  testing::ScopedEnv port("TESSALY_STATUS_SERVER_PORT", "0");  // any free port, never the user's
  // Were the login-item default applied first, its flag would already be set when the model is
  // chosen, and the result would be qwen with no event.
  app->applicationDidFinishLaunching();
  EXPECT_EQ(stored("model"), "mid");  // picked for the machine, not the base entry
  EXPECT_TRUE(defaults().boolForKey("speedCheckPending"));
  EXPECT_TRUE(defaults().boolForKey("openAtStartDefaultApplied"));
  EXPECT_EQ(eventsNamed("app_model_auto_picked").size(), 1u);
  EXPECT_EQ(serverCalls().startModel, 1);
  app->applicationWillTerminate();

  // The next launch without a stored model is no first launch.
  defaults().removeObject("model");
  defaults().removeObject("speedCheckPending");
  auto again = std::make_shared<AppDelegate>();
  again->applicationDidFinishLaunching();
  // The same outcome as the "ran before" case with 16 GB: base entry, upgrade offered, no speed
  // check.
  EXPECT_EQ(stored("model"), "qwen");
  EXPECT_TRUE(defaults().boolForKey("upgradeOffered"));
  EXPECT_FALSE(defaults().object("speedCheckPending"));
  again->applicationWillTerminate();
}

}  // namespace
}  // namespace tessaly
