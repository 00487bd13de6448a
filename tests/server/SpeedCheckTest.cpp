// The speed check against the stand-in server: its answer is held until the test has moved
// virtual time by the model's "thinking time", so each case measures exactly that long.
#include "ServerFixture.h"
#include "core/Localization.h"
#include "platform/appkit/Menu.h"

namespace tessaly::testing {
namespace {
namespace appkit = platform::appkit;
using Case = ModelState::Case;

class SpeedCheckTest : public ServerFixture {
 protected:
  fs::path release;

  void SetUp() override {
    ServerFixture::SetUp();
    release = scratch.path() / "answer";
    switches({"LLAMA_STANDIN_LOAD_SECONDS=0", "LLAMA_STANDIN_ANSWER_UNTIL=" + release.string()});
    placeModel("qwen");
    placeModel("big");
  }

  // Takes the server to ready, which sends the owed check; the answer comes after `seconds`.
  void measure(double seconds) {
    // A file left by an earlier measurement would let the answer go before time has moved, so it
    // is removed before the server gets ready.
    fs::remove(release);
    ASSERT_TRUE(healthUntil(Case::ready));
    ASSERT_TRUE(app->speedCheckRunning);
    clock->advance(seconds);
    std::ofstream(release).flush();
    ASSERT_TRUE(runUntil([&] { return !app->speedCheckRunning; }));
  }
};

TEST_F(SpeedCheckTest, ASlowModelStepsDownAndTheSmallerOneIsMeasuredInItsTurn) {
  struct Scenario {
    double seconds;
    // A tenth of the time, in steps of 100 ms: 45 s gives 4500, and 42.5 s gives 4250, reported as
    // 4300. 4000 still keeps the model.
    std::int64_t sentenceMs;
    bool steppedDown;
  } scenarios[] = {{45, 4500, true}, {40, 4000, false}, {42.5, 4300, true}, {3, 300, false}};
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.seconds);
    app = makeApp();
    app->noticeItem = appkit::MenuItem::make();
    app->noticeItem->hidden = true;
    defaults().set("model", "big");
    defaults().set("speedCheckPending", true);
    app->startModel();
    // Held here so that the first process can still be compared and queried after the application
    // has replaced it.
    auto first = app->server;
    ASSERT_TRUE(first);
    measure(s.seconds);

    auto checked = events("app_model_speed_checked");
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0], (pf::Object{{"model", "big-alias"},
                                      {"sentence_ms", s.sentenceMs},
                                      {"stepped_down", s.steppedDown},
                                      {"ram_gb", 16},
                                      {"intel", true},
                                      {"gpu_cores", 0}}));
    if (!s.steppedDown) {
      EXPECT_EQ(defaults().stringForKey("model"), "big");
      EXPECT_FALSE(defaults().boolForKey("speedCheckPending"));
      EXPECT_TRUE(app->noticeItem->hidden);
      EXPECT_EQ(app->server, first);
      EXPECT_TRUE(first->isRunning());
    } else {
      EXPECT_EQ(defaults().stringForKey("model"), "qwen");
      EXPECT_FALSE(app->noticeItem->hidden);
      EXPECT_EQ(app->noticeItem->title, L("safari_app_model_stepped_down", {"Model qwen"}));
      EXPECT_FALSE(first->isRunning());
      ASSERT_TRUE(app->server && app->server != first);
      // The smaller model is owed its own measurement; it is the smallest, so it stays.
      EXPECT_TRUE(defaults().boolForKey("speedCheckPending"));
      measure(0.5);
      EXPECT_EQ(procList(app->server->processIdentifier(), "cmdline").at(4), "qwen-alias");
      // Again a single event, because the earlier call to events already took the first one.
      checked = events("app_model_speed_checked");
      ASSERT_EQ(checked.size(), 1u);
      EXPECT_EQ(checked[0]["model"], pf::Value("qwen-alias"));
      EXPECT_EQ(checked[0]["sentence_ms"], pf::Value(100));
      EXPECT_EQ(checked[0]["stepped_down"], pf::Value(false));
      EXPECT_EQ(defaults().stringForKey("model"), "qwen");
      EXPECT_FALSE(defaults().boolForKey("speedCheckPending"));
      clock->runPending();
      EXPECT_TRUE(errorLines().empty()) << "the stopped server's end is no failure";
    }
    // TearDown stops only the delegate assigned last, so each round ends its own server.
    app->stopping = true;
    app->stopServer();
  }
}

}  // namespace
}  // namespace tessaly::testing
