// Notifications and field changes: the quiet period for edits, immediate focus refreshes, the
// order of notices, the memory of the best tier per application, the report of an unreadable
// field, and the Electron and document tests.
#include <gtest/gtest.h>

#include "every-app/EngineHarness.h"
#include "platform/ax/Accessibility.h"

namespace tessaly {
namespace {

using namespace tessaly::testing;
namespace ax = platform::ax;
using platform::sim::Answer;

// Fixture with one active application and one window, nothing focused yet. The engine exists after
// SetUp but watches nothing until a test calls follow, so tests can prepare a focused field first
// and then count notices from zero.
struct Changes : EngineHarness {
  std::shared_ptr<sim::Application> app;
  std::shared_ptr<Element> window;

  void SetUp() override {
    // The base class comes first: it resets the error reports and makes the engine that every test
    // here uses.
    EngineHarness::SetUp();
    app = desktop->addApplication("com.example.notes", "Notes");
    window = app->addWindow(CGRectMake(100, 100, 600, 600));
    desktop->activate(app);
  }

  // A text area in the window; `hook` changes how it answers.
  std::shared_ptr<Element> area(std::u16string text, double y, Element::GetHook hook = nullptr) {
    auto e = window->makeChild("AXTextArea");
    e->setFrame(CGRectMake(100, y, 600, 100));
    e->showText({desktop->makeTextStore(std::move(text))});
    if (hook) e->setGetHook(std::move(hook));
    return e;
  }
  // Boxes all in one place: readable text whose positions are useless.
  std::shared_ptr<Element> sameBoxArea(std::u16string text, double y) {
    auto e = area(std::move(text), y);
    // Every range gets the same box, whatever its place in the text, so positions can be read but
    // tell nothing apart. Other parameterized reads return nullopt and fall through to the
    // simulated element.
    e->setParamHook([y](std::string_view name, const Value&) -> std::optional<Answer> {
      if (name == "AXBoundsForRange") return Answer::of(Value(CGRectMake(110, y + 4, 8, 16)));
      return std::nullopt;
    });
    return e;
  }
  void focus(const std::shared_ptr<Element>& e) {
    app->setFocused(e);
    // Runs what the focus change has queued, so an engine that already follows the application has
    // handled it before the test goes on.
    clock->runPending();
  }
};

// Makes a hook that fails just the named attributes and leaves the rest to the element's normal
// answers. The default error is the one that appears as -25212 in the expected report below.
Element::GetHook failing(std::vector<std::string> names, ax::AXError error = ax::kAXErrorNoValue) {
  return [names, error](std::string_view n) -> std::optional<Answer> {
    for (auto& name : names)
      if (n == name) return Answer::failure(error);
    return std::nullopt;
  };
}

// Taking a field gives two notices: one when it is set, before it is rated, and one after the
// rating. An owner that reads currentTier in the first sees the tier from before this field.
TEST_F(Changes, AcceptedFieldIsNoticedTwiceFirstWithTheOldTier) {
  focus(area(u"hello world", 100));
  follow(app);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[0].field == notices[1].field);
  EXPECT_EQ(notices[0].tier, FieldTier::none);
  EXPECT_EQ(notices[1].tier, FieldTier::positions);
  EXPECT_EQ(engine->currentTier, FieldTier::positions);
}

TEST_F(Changes, EditsAreCollectedForThreeTenthsOfASecond) {
  auto e = area(u"hello world", 100);
  focus(e);
  follow(app);
  auto store = e->textView()->store;
  ASSERT_EQ(notices.size(), 2u);
  // Changes fall at 0, 0.05 and so on up to 0.45 s, each putting the rating off again. It is due
  // at 0.75 s; the checks that follow stand at 0.50, 0.74 and 0.76 s.
  for (int i = 0; i < 10; ++i) {
    store->replace({0, 0}, u"x");
    clock->advance(0.05);
  }
  EXPECT_EQ(notices.size(), 2u);
  clock->advance(0.24);  // 0.29 s after the tenth change
  EXPECT_EQ(notices.size(), 2u);
  clock->advance(0.02);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_TRUE(notices[2].field == notices[1].field);  // the same field, rated again
  // The wait fires once for the whole burst and does not repeat.
  clock->advance(2);
  EXPECT_EQ(notices.size(), 3u);
}

TEST_F(Changes, WindowNotificationsRefreshAtOnceAndLeaveThePendingRating) {
  auto e = area(u"hello world", 100);
  focus(e);
  follow(app);
  e->textView()->store->replace({0, 0}, u"x");
  clock->runPending();
  // The edit has only armed the delayed rating so far; no notice has been given for it.
  ASSERT_TRUE(engine->pending);
  desktop->post(window, "AXWindowCreated");
  clock->runPending();
  ASSERT_EQ(notices.size(), 4u);  // a new field object for the same element
  EXPECT_FALSE(notices[2].field == notices[1].field);
  EXPECT_FALSE(engine->pending->isCancelled());
  // No time has passed since the edit, so 0.3 s is just when its rating falls due. It rates the
  // field the engine holds by then, which is the new object and not the one that was edited.
  clock->advance(0.3);
  ASSERT_EQ(notices.size(), 5u);
  EXPECT_TRUE(notices[4].field == notices[3].field);
}

TEST_F(Changes, PendingRatingWithoutAFieldDoesNothing) {
  auto e = area(u"hello world", 100);
  focus(e);
  follow(app);
  e->textView()->store->replace({0, 0}, u"x");
  clock->runPending();
  // Takes the field away but leaves the delayed rating armed, so it fires and must cope with
  // finding none.
  engine->field.reset();
  clock->advance(1);
  EXPECT_EQ(notices.size(), 2u);
}

TEST_F(Changes, BestTierPerApplication) {
  // Each step focuses a field of one application; the table says what the engine then holds.
  struct Step {
    const char* what;
    std::function<std::shared_ptr<Element>(Changes&, double)> make;
    FieldTier remembered;
    FieldTier current;
  };
  // The rows build on one another and must keep this order. The second field rates only as text,
  // yet the remembered tier stays at positions: the memory holds the application's best, while
  // currentTier can drop with the field in focus.
  std::vector<Step> steps = {
      {"positions", [](Changes& t, double y) { return t.area(u"hello world", y); }, FieldTier::positions,
       FieldTier::positions},
      {"text, conclusive", [](Changes& t, double y) { return t.sameBoxArea(u"all one box", y); },
       FieldTier::positions, FieldTier::text},
      {"one character", [](Changes& t, double y) { return t.area(u"a", y); }, FieldTier::positions,
       FieldTier::positions},
  };
  double y = 100;
  for (auto& s : steps) {
    auto e = s.make(*this, y);
    // Areas are 100 high, so steps of 110 keep them from overlapping.
    y += 110;
    focus(e);
    // The application is followed once, on the first row; later rows reach the engine through the
    // focus change alone, which keeps the remembered tier in play.
    if (!engine->appElement) follow(app);
    ASSERT_TRUE(engine->field) << s.what;
    EXPECT_TRUE(engine->field->element == e->handle()) << s.what;
    EXPECT_EQ(engine->tiers.at("com.example.notes"), s.remembered) << s.what;
    EXPECT_EQ(engine->currentTier, s.current) << s.what;
  }
}

TEST_F(Changes, ABetterTierReplacesTheRememberedOne) {
  // Neither the text nor the selected range can be read, but the selected text can, which is the
  // least a field may offer and still get a tier.
  auto selectionOnly = area(u"", 100, [](std::string_view n) -> std::optional<Answer> {
    if (n == "AXValue" || n == "AXSelectedTextRange") return Answer::failure(ax::kAXErrorNoValue);
    if (n == "AXSelectedText") return Answer::of(Value(u"picked"));
    return std::nullopt;
  });
  auto text = sameBoxArea(u"plain text", 210);
  focus(selectionOnly);
  follow(app);
  EXPECT_EQ(engine->tiers.at("com.example.notes"), FieldTier::selectionOnly);
  EXPECT_EQ(engine->currentTier, FieldTier::selectionOnly);
  // The same application now shows a better field, so both the memory and the current tier rise.
  focus(text);
  EXPECT_EQ(engine->tiers.at("com.example.notes"), FieldTier::text);
  EXPECT_EQ(engine->currentTier, FieldTier::text);
}

TEST_F(Changes, UnreadableFieldIsReportedAndNotRemembered) {
  auto good = area(u"hello world", 100);
  // All three ways of reading text fail, which leaves no tier to give.
  auto bad = area(u"hidden", 210, failing({"AXValue", "AXSelectedTextRange", "AXSelectedText"}));
  focus(good);
  follow(app);
  // Clears the log so that the count below covers only the bad field.
  lines.clear();
  focus(bad);
  ASSERT_TRUE(engine->field);
  EXPECT_EQ(engine->currentTier, FieldTier::none);
  // A field rated none does not lower what an earlier one earned for the application.
  EXPECT_EQ(engine->tiers.at("com.example.notes"), FieldTier::positions);
  EXPECT_EQ(notices.back().field, engine->field);  // still handed on
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[error] app_read/text ax_-25212 role=AXTextArea on com.example.notes"),
            1);
  // The tier stays when the field goes away.
  app->setFocused(nullptr);
  clock->runPending();
  EXPECT_FALSE(engine->field);
  EXPECT_EQ(engine->currentTier, FieldTier::none);
}

TEST_F(Changes, ReportNamesTheErrorOfAFreshValueRead) {
  // Nothing readable through selection and text, but the value read itself succeeds: code 0.
  auto odd = area(u"", 100, [](std::string_view n) -> std::optional<Answer> {
    if (n == "AXValue") return Answer::of(Value(std::int64_t{7}));  // not text
    if (n == "AXSelectedTextRange" || n == "AXSelectedText") return Answer::failure(ax::kAXErrorNoValue);
    return std::nullopt;
  });
  focus(odd);
  follow(app);
  EXPECT_EQ(engine->currentTier, FieldTier::none);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[error] app_read/text ax_0 role=AXTextArea on com.example.notes"),
            1);
}

TEST_F(Changes, ElectronTest) {
  // The expected values show the rule: "Electron" or "Chromium" anywhere in a framework's name is
  // enough, with the capital letter required. A missing folder or bundle simply means no.
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> frameworks;  // none: no bundle at all
    bool folder;                                         // the Frameworks folder exists
    bool electron;
  } cases[] = {
      {"electron framework", std::vector<std::string>{"Electron Framework.framework"}, true, true},
      {"chromium in a name", std::vector<std::string>{"Chromium Embedded Framework.framework"}, true, true},
      {"electron helper", std::vector<std::string>{"Sparkle.framework", "MyElectronHelper.framework"}, true,
       true},
      {"lower case does not count", std::vector<std::string>{"electron.framework"}, true, false},
      {"other frameworks", std::vector<std::string>{"Sparkle.framework"}, true, false},
      {"no frameworks folder", std::vector<std::string>{}, false, false},
      {"no bundle", std::nullopt, false, false},
  };
  int n = 0;
  for (auto& c : cases) {
    auto a = desktop->addApplication("com.example.app" + std::to_string(n));
    // The running number gives each case its own application and bundle folder, so no case sees
    // the frameworks of another.
    if (c.frameworks) {
      auto bundle = makeBundle(scratch.path() / ("App" + std::to_string(n) + ".app"), "1.0", *c.frameworks);
      // makeBundle makes this folder only when it is given names, so with an empty list and no
      // folder flag the bundle holds nothing but its plist.
      if (c.folder) std::filesystem::create_directories(bundle / "Contents" / "Frameworks");
      platform::sim::setBundleURL(*a, bundle);
    }
    ++n;
    EXPECT_EQ(EveryAppEngine::isElectron(running(a)), c.electron) << c.name;
  }
}

TEST_F(Changes, DocumentTest) {
  // Pages and Word count as documents by identifier alone, even when empty or unreadable. TextEdit
  // needs text of at least 1000 characters, hence the pair 999 and 1000, and 5000 characters that
  // cannot be read do not count.
  struct Case {
    const char* id;
    std::size_t length;
    bool readable;
    bool document;
  } cases[] = {
      {"com.apple.Pages", 10, true, true},      {"com.apple.iWork.Pages", 0, false, true},
      {"com.microsoft.Word", 5, true, true},    {"com.apple.TextEdit", 999, true, false},
      {"com.apple.TextEdit", 1000, true, true}, {"com.apple.TextEdit", 5000, false, false},
  };
  for (auto& c : cases) {
    auto f = makePlainTextArea(*desktop, std::u16string(c.length, u'a'), c.id);
    if (!c.readable) f.field->setGetHook(failing({"AXValue"}));
    auto field = f.focusedField();
    EXPECT_EQ(EveryAppEngine::isDocument(*field), c.document) << c.id << " " << c.length;
  }
}

}  // namespace
}  // namespace tessaly
