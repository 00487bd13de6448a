// The quick-actions page host: creation and its failures, the page's messages, the calls into
// the page, page state and the keyboard, flashes, the hit test, the end of the page's process
// and stopping.
#include "quick-actions/QuickActionsFixture.h"

#include <cmath>
#include <limits>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/ProcessInfo.h"

namespace tessaly::testing {
namespace {

using pf::Object;
using pf::Value;

// JSON has no form for NaN, so the call tests use it as the argument that cannot be written into a
// script.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The panel covers the whole 1440 by 900 screen, so it must start out ignoring the mouse and
// unable to become key; otherwise an invisible window would take clicks and typing meant for other
// applications.
TEST_F(QuickActionsTest, CreationBuildsAHiddenScreenSizedPanelOnTheContentPage) {
  const auto& p = *qa->panel;
  EXPECT_EQ(p.styleMask(), ak::WindowStyle::nonactivatingPanel);
  EXPECT_EQ(p.level(), 4);
  EXPECT_EQ(p.collectionBehavior(), 329u);
  EXPECT_TRUE(p.isFloatingPanel());
  EXPECT_TRUE(p.becomesKeyOnlyIfNeeded());
  EXPECT_FALSE(p.hidesOnDeactivate());
  EXPECT_FALSE(p.isOpaque());
  EXPECT_EQ(p.backgroundColor(), ak::Color::clear());
  EXPECT_FALSE(p.hasShadow());
  EXPECT_FALSE(p.isReleasedWhenClosed());
  EXPECT_TRUE(p.ignoresMouseEvents());
  EXPECT_FALSE(p.isVisible());
  EXPECT_EQ(p.frame(), CGRectMake(0, 0, 1440, 900));
  EXPECT_FALSE(p.allowsKey);
  EXPECT_FALSE(p.canBecomeKeyWindow());
  EXPECT_FALSE(p.canBecomeMainWindow());
  EXPECT_EQ(p.contentView(), qa->webView);
  EXPECT_EQ(qa->webView->frame(), CGRectMake(0, 0, 1440, 900));
  EXPECT_FALSE(qa->webView->drawsBackground());
  EXPECT_FALSE(qa->webView->onPointer);

  const auto& config = web->configuration();
  EXPECT_TRUE(config.urlSchemeHandler("qiv-ext"));
  ASSERT_EQ(config.userContentController->userScripts().size(), 1u);
  const auto& script = config.userContentController->userScripts()[0];
  // The page must get exactly the runtime's own boot script, at document start and in the main
  // frame only, so that it is in place before the page's scripts run.
  EXPECT_EQ(script.source, *runtime->contentBootScript());
  EXPECT_NE(script.source.find("\"context\":\"content\""), std::string::npos);
  EXPECT_EQ(script.injectionTime, wk::WKUserScriptInjectionTime::atDocumentStart);
  EXPECT_TRUE(script.forMainFrameOnly);
  EXPECT_TRUE(config.userContentController->handler("qiv"));
  EXPECT_EQ(config.preferences.inactiveSchedulingPolicy, wk::WKInactiveSchedulingPolicy::none);
  EXPECT_FALSE(web->isInspectable());
  EXPECT_EQ(web->navigationDelegate(), qa);

  ASSERT_EQ(web->loads().size(), 1u);
  EXPECT_EQ(web->loads()[0].url, "qiv-ext://extension/__runtime/native-content.html");
  EXPECT_EQ(web->loads()[0].cachePolicy, wk::NSURLRequestCachePolicy::useProtocolCachePolicy);
  EXPECT_EQ(web->loads()[0].timeoutInterval, 60.0);

  ASSERT_EQ(runtime->contents().count("qa"), 1u);
  // The runtime's entry is a weak pointer, so being registered does not keep the controller alive.
  EXPECT_EQ(runtime->contents().at("qa").page.lock(), qa);
  EXPECT_EQ(qa->pageId(), "qa");
  // Six handles match five global monitors and one local one. The two counts cover the whole
  // process, which lets later tests use them to notice monitors left behind by another controller.
  EXPECT_EQ(qa->monitors.size(), 6u);
  EXPECT_EQ(ak::EventMonitor::globalMonitorCount(), 5u);
  EXPECT_EQ(ak::EventMonitor::localMonitorCount(), 1u);
}

// Two separate thresholds meet here. The scheduling policy is none in the rows for 14 and 15 and
// throttle in those for 13, whatever the setting says. Inspection needs both the setting and at
// least 13.3, so 13.2 with the setting on still gives false.
TEST_F(QuickActionsTest, SystemVersionAndTheInspectSettingShapeTheWebView) {
  struct Case {
    pf::OperatingSystemVersion version;
    bool inspect;
    wk::WKInactiveSchedulingPolicy policy;
    bool inspectable;
  } cases[] = {
      {{14, 0, 0}, true, wk::WKInactiveSchedulingPolicy::none, true},
      {{13, 3, 0}, true, wk::WKInactiveSchedulingPolicy::throttle, true},
      {{13, 2, 0}, true, wk::WKInactiveSchedulingPolicy::throttle, false},
      {{15, 0, 0}, false, wk::WKInactiveSchedulingPolicy::none, false},
  };
  for (const auto& c : cases) {
    // Version and setting belong to shared objects and must be in place before make, because the
    // web view is configured while the controller is being created.
    pf::ProcessInfo::processInfo().setOperatingSystemVersion(c.version);
    pf::UserDefaults::standard().set("everyAppInspect", c.inspect);
    auto other = QuickActionsController::make(runtime, engine, checker, nullptr);
    ASSERT_TRUE(other);
    auto view = webkit.last();
    EXPECT_EQ(view->configuration().preferences.inactiveSchedulingPolicy, c.policy) << c.version.majorVersion;
    EXPECT_EQ(view->isInspectable(), c.inspectable)
        << c.version.majorVersion << "." << c.version.minorVersion;
    other->stop();
  }
  // The version override would outlive this test and change how web views are configured in later
  // ones.
  pf::ProcessInfo::processInfo().resetOperatingSystemVersion();
}

TEST_F(QuickActionsTest, MissingExtensionFilesOrNoWebViewGiveNoController) {
  // Counted before the failing attempts. An unchanged count at the end shows that make gave up
  // before it asked for a web view, not that it made one and threw it away.
  std::size_t made = webkit.madeCount();
  {
    TempDir empty;
    pf::Bundle::setMainBundlePath(empty.path() / "Tessaly.app");
    EXPECT_FALSE(QuickActionsController::make(runtime, engine, checker, nullptr));
  }
  {
    // The extension is there, the application's runtime pages are not.
    TempDir partial;
    CheckerBundle::write(
        partial.path() /
            "Tessaly.app/Contents/PlugIns/TessalyExtension.appex/Contents/Resources/manifest.json",
        "{}");
    pf::Bundle::setMainBundlePath(partial.path() / "Tessaly.app");
    EXPECT_FALSE(QuickActionsController::make(runtime, engine, checker, nullptr));
  }
  {
    // A manifest that is no object gives no boot script for content pages.
    TempDir broken;
    // Both files are in place this time, so the array in the manifest is the only thing left to
    // fail on.
    CheckerBundle::write(broken.path() / "Tessaly.app/Contents/Resources/runtime/runtime.html", "x");
    CheckerBundle::write(
        broken.path() /
            "Tessaly.app/Contents/PlugIns/TessalyExtension.appex/Contents/Resources/manifest.json",
        "[1]");
    pf::Bundle::setMainBundlePath(broken.path() / "Tessaly.app");
    EXPECT_FALSE(QuickActionsController::make(runtime, engine, checker, nullptr));
  }
  EXPECT_EQ(webkit.madeCount(), made);
  EXPECT_EQ(ak::EventMonitor::globalMonitorCount(), 5u);
  // Failed attempts must not disturb the controller that already runs: it keeps its monitors and
  // its entry under "qa".
  EXPECT_EQ(runtime->contents().at("qa").page.lock(), qa);
  // The main bundle path is shared by the process and still points into a temporary directory that
  // has gone out of scope.
  pf::Bundle::setMainBundlePath({});
}

TEST_F(QuickActionsTest, NoWebViewHereGivesNoControllerAndALogLine) {
  webkit.refuse = true;
  // Drops what was logged up to now, so the expected line can only come from this attempt.
  lines.clear();
  EXPECT_FALSE(
      QuickActionsController::make(runtime, engine, checker, [this](auto& l) { lines.push_back(l); }));
  EXPECT_EQ(taken(), std::vector<std::string>{"[quick-actions] no web view can be made here"});
  // The five are those of the fixture's controller; the refused one leaves none of its own.
  EXPECT_EQ(ak::EventMonitor::globalMonitorCount(), 5u);
}

TEST_F(QuickActionsTest, MalformedMessagesAreIgnoredWithoutAnAnswer) {
  auto f = notes(u"hello");
  focus(f);
  load();
  // The rows go from the outside in: bodies that are no object, a missing or non-string kind, a
  // missing or non-string action, a missing or non-string id, an edit with a start alone, an
  // insert without an id, and names nobody knows. Each must be dropped at its own check.
  Value bodies[] = {
      Value("native"),
      Value(pf::Array{Value("native")}),
      Value(Object{{"action", "rects"}, {"id", "1"}}),
      Value(Object{{"kind", 3}, {"action", "rects"}, {"id", "1"}}),
      Value(Object{{"kind", "native"}, {"id", "1"}}),
      Value(Object{{"kind", "native"}, {"action", true}, {"id", "1"}}),
      Value(Object{{"kind", "native"}, {"action", "rects"}}),
      Value(Object{{"kind", "native"}, {"action", "rects"}, {"id", 7}}),
      Value(Object{{"kind", "native"}, {"action", "apply"}, {"edits", pf::Array{Object{{"start", 0}}}}}),
      Value(Object{{"kind", "native"}, {"action", "insert"}, {"text", "x"}}),
      Value(Object{{"kind", "native"}, {"action", "unknown"}, {"id", "1"}}),
      Value(Object{{"kind", "unknownKind"}, {"id", "1"}}),
  };
  // Makes the page's field the engine's current one, so that apply and insert cannot be turned
  // away merely for a changed field. What stops them has to be the message itself.
  qa->sentField = engine->field;
  for (const auto& body : bodies) web->postMessage("qiv", body);
  // Lets delayed work run, so that a late answer or edit would show up in the checks below.
  clock->advance(1);
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(scripts().empty()) << scripts().front();
  EXPECT_EQ(f.store->text(), u"hello");
  EXPECT_TRUE(flashes.empty());
  EXPECT_TRUE(runtime->waiting().empty());
}

TEST_F(QuickActionsTest, OnlyTheContentPageRunsAndIsHeard) {
  EXPECT_EQ(web->url(), "qiv-ext://extension/__runtime/native-content.html");
  EXPECT_EQ(web->navigate("http://127.0.0.1:9/evil"), wk::WKNavigationActionPolicy::cancel);
  EXPECT_EQ(web->navigate("https://example.com/", wk::WKNavigationType::other, true),
            wk::WKNavigationActionPolicy::cancel);
  EXPECT_EQ(web->url(), "qiv-ext://extension/__runtime/native-content.html");
  const std::string evil = "http://127.0.0.1:9/evil";
  // The sender's address is the only thing wrong with these messages. The same "loaded" sent by
  // the content page below is accepted, which shows that the address made the difference.
  web->postMessageFrom(evil, "qiv", Object{{"kind", "native"}, {"action", "loaded"}});
  web->postMessageFrom(evil, "qiv", Object{{"kind", "contentSend"}, {"id", "m1"}, {"message", Object{}}});
  web->postMessageFrom(evil, "qiv", Object{{"kind", "native"}, {"action", "rects"}, {"id", "1"}});
  EXPECT_FALSE(qa->loaded);
  EXPECT_TRUE(runtime->waiting().empty());
  EXPECT_TRUE(scripts().empty());
  nativeAction("loaded");
  EXPECT_TRUE(qa->loaded);
}

TEST_F(QuickActionsTest, OtherKindsReachTheRuntimeUnchanged) {
  // The runtime serves several pages, so ids are prefixed with the page's id on the way: "m1"
  // becomes "qa|m1" and port "p1" becomes "qa|p1". The message itself passes through as it was.
  post({{"kind", "contentSend"}, {"id", "m1"}, {"message", Object{{"type", "hello"}}}});
  post({{"kind", "contentConnect"}, {"portId", "p1"}, {"name", "vrel"}});
  ASSERT_EQ(runtime->waiting().size(), 2u);
  EXPECT_EQ(runtime->waiting()[0].function, "message");
  EXPECT_EQ(json(Value(runtime->waiting()[0].arguments)), R"(["qa|m1",{"type":"hello"},{}])");
  EXPECT_EQ(runtime->waiting()[1].function, "connect");
  EXPECT_EQ(runtime->contentPorts().count("qa|p1"), 1u);
  // Stopping leaves the runtime, which tells the scripts that the page's port closed.
  qa->stop();
  EXPECT_EQ(runtime->contents().count("qa"), 0u);
  EXPECT_EQ(runtime->waiting().back().function, "portClosed");
  EXPECT_EQ(json(Value(runtime->waiting().back().arguments)), R"(["qa|p1"])");
}

// Three ways into the page with different rules. native needs the page to have said "loaded" and
// turns an argument it cannot write into null. answer and deliver run at once, even before
// "loaded", but give no script at all when a value cannot be written.
TEST_F(QuickActionsTest, NativeCallsWaitForLoadedAnswersAndDeliveriesDoNot) {
  qa->native("outside");
  qa->answer("a1", {{"ok", true}});
  qa->deliver("portMessage", {"qa|p1", Object{{"n", 1}}});
  // There is no "outside" here, as the page had not loaded yet. The closing 0 makes each script's
  // value a plain number, whatever the called function returns.
  EXPECT_EQ(scripts(), (std::vector<std::string>{
                           R"(__native.answer.apply(null, ["a1",{"ok":true}]); 0)",
                           R"(__qivRuntime.portMessage.apply(__qivRuntime, ["qa|p1",{"n":1}]); 0)",
                       }));
  load();
  qa->native("outside");
  qa->native("selection", Value());
  qa->native("blank", Value("a lone \"text\""));
  qa->native("paste", Value(12));
  qa->native("blank", Value(kNaN));
  // The NaN sits inside the answer, and replacing it would hand the page a false result, so the
  // whole call is left out; the same goes for the delivery after it. The list below therefore ends
  // with the last native call.
  qa->answer("a2", {{"bad", kNaN}});
  qa->deliver("reply", {kNaN});
  EXPECT_EQ(scripts(), (std::vector<std::string>{
                           "__native.outside(null); 0",
                           "__native.selection(null); 0",
                           R"(__native.blank("a lone \"text\""); 0)",
                           "__native.paste(12); 0",
                           "__native.blank(null); 0",
                       }));
}

TEST_F(QuickActionsTest, LoadedDescribesTheEnginesFieldAtOnce) {
  auto f = notes(u"hello world");
  // The range is a location and a length, while the page gets a start and an end: {6, 0} is a
  // caret and arrives as start 6, end 6.
  select(f, {6, 0});
  focus(f);
  nativeAction("loaded");
  EXPECT_TRUE(qa->loaded);
  auto sent = calls("selection");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json(sent[0]), R"({"app":"Notes","end":6,"rect":null,"start":6,"text":"hello world"})");
}

TEST_F(QuickActionsTest, PageStateShowsThePanelAndHandsTheKeyboardBackAndForth) {
  nativeAction("state", {{"visible", true}});
  EXPECT_EQ(pills, std::vector<bool>{true});
  EXPECT_TRUE(qa->panel->isVisible());
  EXPECT_EQ(qa->panel->orderFrontRegardlessCount(), 1);
  EXPECT_FALSE(qa->panel->isKeyWindow());

  nativeAction("state", {{"visible", true}, {"focus", true}});
  // The callback tells of changes only. The page was already visible, so this second state adds no
  // entry.
  EXPECT_EQ(pills, std::vector<bool>{true});
  EXPECT_TRUE(qa->focusCard);
  EXPECT_TRUE(qa->panel->allowsKey);
  EXPECT_TRUE(qa->panel->isKeyWindow());

  // No "focus" means false: the card gives the keyboard back and the panel stays up.
  nativeAction("state", {{"visible", true}});
  EXPECT_FALSE(qa->focusCard);
  EXPECT_FALSE(qa->panel->allowsKey);
  EXPECT_FALSE(qa->panel->isKeyWindow());
  EXPECT_TRUE(qa->panel->isVisible());
  // The keyboard is given back by ordering the panel out once and bringing it to the front a
  // second time, which is why a panel that stays visible still counts one orderOut.
  EXPECT_EQ(qa->panel->orderOutCount(), 1);
  EXPECT_EQ(qa->panel->orderFrontRegardlessCount(), 2);

  // Set to false by hand first, so that the true checked below must come from the hiding state.
  // "yes" is no Boolean and counts as not visible.
  qa->panel->setIgnoresMouseEvents(false);
  nativeAction("state", {{"visible", "yes"}});
  EXPECT_EQ(pills, (std::vector<bool>{true, false}));
  EXPECT_FALSE(qa->panel->isVisible());
  EXPECT_TRUE(qa->panel->ignoresMouseEvents());
}

TEST_F(QuickActionsTest, FlashesOnlyWellFormedRangesOfTheFieldStillFocused) {
  auto f = notes(u"0123456789abcdef");
  auto field = focus(f);
  load();
  qa->sentField = field;
  // The page sends start and end, the flash takes location and length: [2, 7] becomes {2, 5}, and
  // 10 to 12 becomes {10, 2}. Empty, reversed and three-element entries are skipped one by one,
  // but a pair with a non-number voids the whole list: [1, 3] is lost next to ["a", 2], and only
  // the separate start and end remain.
  struct Case {
    const char* name;
    Object body;
    std::vector<CFRange> flashed;
    bool answered;
  } cases[] = {
      {"empty and reversed ranges",
       {{"ranges", pf::Array{pf::Array{5, 5}, pf::Array{9, 3}}}, {"id", "f1"}},
       {},
       true},
      {"pairs and the start-end pair",
       {{"ranges", pf::Array{pf::Array{2, 7}, pf::Array{1, 2, 3}}}, {"start", 10}, {"end", 12}, {"id", "f2"}},
       {{2, 5}, {10, 2}},
       true},
      {"ranges of another shape count as none",
       {{"ranges", pf::Array{pf::Array{1, 3}, pf::Array{"a", 2}}}, {"start", 4}, {"end", 6}},
       {{4, 2}},
       false},
      {"a start without an end", {{"start", 4}, {"id", "f3"}}, {}, true},
  };
  for (auto& c : cases) {
    flashes.clear();
    web->clearRecord();
    nativeAction("flash", c.body);
    if (c.flashed.empty()) {
      // With nothing left to flash the callback is not called at all; otherwise one call carries
      // all ranges together.
      EXPECT_TRUE(flashes.empty()) << c.name;
    } else {
      ASSERT_EQ(flashes.size(), 1u) << c.name;
      EXPECT_EQ(flashes[0].first, field) << c.name;
      EXPECT_EQ(flashes[0].second, c.flashed) << c.name;
    }
    // The answer depends on the id alone. A request that flashed nothing still gets ok, so the
    // page is not left waiting.
    EXPECT_EQ(answers().size(), c.answered ? 1u : 0u) << c.name;
    if (c.answered) EXPECT_EQ(json(answers()[0].second), R"({"ok":true})") << c.name;
  }
  // Focus moved on: the page's field is no longer the engine's.
  flashes.clear();
  web->clearRecord();
  // Only the engine's field changes; sentField still names the old one. Offsets the page worked
  // out for the old text would mark the wrong characters in the new field.
  engine->field = notes(u"other").focusedField();
  nativeAction("flash", {{"start", 0}, {"end", 3}, {"id", "f4"}});
  EXPECT_TRUE(flashes.empty());
  EXPECT_EQ(json(*answerFor("f4")), R"({"ok":true})");
}

// The page is never loaded here, and still gets its answer: an empty list, not silence.
TEST_F(QuickActionsTest, RectsWithoutAPositionAnswersNoRectangles) {
  auto f = notes(u"hello");
  qa->sentField = focus(f);
  nativeAction("rects", {{"id", "r1"}});
  EXPECT_EQ(json(*answerFor("r1")), R"({"rects":[]})");
}

TEST_F(QuickActionsTest, HitTestRunsOnlyInsideTheShownPanelAndFollowsTheAnswer) {
  // Neither loaded nor shown: nothing at all.
  ak::Event::setMouseLocation({12, 589.5});
  qa->hitTest();
  EXPECT_TRUE(scripts().empty());
  load();
  qa->hitTest();
  EXPECT_TRUE(scripts().empty());
  nativeAction("state", {{"visible", true}});

  // Only a Boolean true without an error gives the panel the mouse. Anything else lets clicks
  // through, so a failing page cannot block the screen beneath it.
  struct Case {
    const char* name;
    std::optional<Value> result;
    std::optional<pf::Error> error;
    bool ignores;
  } cases[] = {
      {"over the pill", Value(true), std::nullopt, false},
      {"beside the pill", Value(false), std::nullopt, true},
      {"not a Boolean", Value(1), std::nullopt, true},
      {"no value", std::nullopt, std::nullopt, true},
      {"an error", Value(true), pf::Error("WKErrorDomain", 4, "boom"), true},
  };
  for (auto& c : cases) {
    web->clearRecord();
    // Starts from the opposite of what is expected, so the answer itself has to change the flag.
    qa->panel->setIgnoresMouseEvents(!c.ignores);
    qa->hitTest();
    // The mouse location counts up from the bottom of the screen and the page counts down from the
    // top: 900 - 589.5 = 310.5.
    ASSERT_EQ(scripts(), std::vector<std::string>{"__native.hit(12.0, 310.5)"}) << c.name;
    web->completeEvaluations(c.result, c.error);
    EXPECT_EQ(qa->panel->ignoresMouseEvents(), c.ignores) << c.name;
  }

  // Outside the panel's frame: one rectangle test, no script.
  web->clearRecord();
  qa->panel->setIgnoresMouseEvents(false);
  // 1500 lies beyond the panel's width of 1440.
  ak::Event::setMouseLocation({1500, 10});
  qa->hitTest();
  EXPECT_TRUE(scripts().empty());
  EXPECT_TRUE(qa->panel->ignoresMouseEvents());

  // An answer that comes after the controller went does nothing.
  ak::Event::setMouseLocation({100, 100});
  qa->hitTest();
  // Keeps the panel alive past the controller, so its flag can still be read. With the flag at
  // true, a late answer that was acted on would turn it to false.
  auto panel = qa->panel;
  panel->setIgnoresMouseEvents(true);
  qa->stop();
  qa.reset();
  web->completeEvaluations(Value(true));
  EXPECT_TRUE(panel->ignoresMouseEvents());
}

// An answer arrives some time after its question, and a state in between makes it stale. Even a
// state equal to the last one does so, as the row with the closed card shows: it repeats the state
// set before the question.
TEST_F(QuickActionsTest, AHitAnswerCountsOnlyForTheStateItWasAskedUnder) {
  load();
  ak::Event::setMouseLocation({12, 589.5});
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool ignores;
  } cases[] = {
      {"nothing happened", [] {}, false},
      {"the page hid",
       [this] {
         nativeAction("state", {{"visible", false}});
       },
       true},
      {"the card closed, the pill stays",
       [this] {
         nativeAction("state", {{"visible", true}});
       },
       true},
      {"the card took the keyboard",
       [this] {
         nativeAction("state", {{"visible", true}, {"focus", true}});
       },
       true},
      {"the page's process ended", [this] { qa->webContentProcessDidTerminate(*qa->webView->webView()); },
       true},
  };
  for (const auto& c : cases) {
    // Needed in every round, because the row that ends the page's process also clears loaded.
    nativeAction("loaded");
    nativeAction("state", {{"visible", true}});
    // Showing the page asks a hit test of its own. It is answered here, so that the call below
    // leaves the only open question.
    web->completeEvaluations(Value(false));
    web->clearRecord();
    qa->hitTest();
    ASSERT_EQ(scripts().size(), 1u) << c.name;
    c.meanwhile();
    // Only the answer asked before: a state that followed asked again, unanswered yet.
    web->completeFirstEvaluation(Value(true));
    EXPECT_EQ(qa->panel->ignoresMouseEvents(), c.ignores) << c.name;
    // Settles what the state in between asked and hides the page, so no open answer reaches the
    // next row.
    web->completeEvaluations(Value(false));
    nativeAction("state", {{"visible", false}});
  }
}

TEST_F(QuickActionsTest, APageStateAsksAgainWhatLiesUnderAStillMouse) {
  load();
  ak::Event::setMouseLocation({12, 589.5});
  struct Case {
    const char* name;
    Object state;
    bool asks;
  } cases[] = {
      {"a pill comes up", {{"visible", true}}, true},
      {"the pill moved or the card opened", {{"visible", true}}, true},
      {"a card takes the keyboard", {{"visible", true}, {"focus", true}}, true},
      {"the page hid", {{"visible", false}}, false},
  };
  // The rows run as one sequence. Each accepted answer leaves the flag at false, so finding it
  // true after the next state shows that the state reset it before any new answer came.
  for (const auto& c : cases) {
    web->clearRecord();
    nativeAction("state", c.state);
    if (!c.asks) {
      EXPECT_TRUE(scripts().empty()) << c.name;
      EXPECT_TRUE(qa->panel->ignoresMouseEvents()) << c.name;
      continue;
    }
    // No move of the mouse, and yet the page is asked, and its answer takes the pointer.
    ASSERT_EQ(scripts(), std::vector<std::string>{"__native.hit(12.0, 310.5)"}) << c.name;
    EXPECT_TRUE(qa->panel->ignoresMouseEvents()) << c.name;
    web->completeEvaluations(Value(true));
    EXPECT_FALSE(qa->panel->ignoresMouseEvents()) << c.name;
  }
}

TEST_F(QuickActionsTest, EveryPageStateLetsTheMouseThroughAgain) {
  load();
  nativeAction("state", {{"visible", true}});
  // Over the card: the panel takes the clicks.
  qa->panel->setIgnoresMouseEvents(false);
  // The card closes under a still mouse; only the pill is left.
  nativeAction("state", {{"visible", true}});
  // The question this state asked is still unanswered, so the flag rests on the side that lets
  // clicks through.
  EXPECT_TRUE(qa->panel->ignoresMouseEvents());
}

TEST_F(QuickActionsTest, OnlyAShownPageTakesTheKeyboard) {
  load();
  struct Case {
    const char* name;
    Object state;
    bool key;
  } cases[] = {
      {"focus alone", {{"focus", true}}, false},
      {"focus while hidden", {{"visible", false}, {"focus", true}}, false},
      {"focus while shown", {{"visible", true}, {"focus", true}}, true},
  };
  for (const auto& c : cases) {
    nativeAction("state", c.state);
    EXPECT_EQ(qa->panel->isKeyWindow(), c.key) << c.name;
    EXPECT_EQ(qa->panel->allowsKey, c.key) << c.name;
    EXPECT_EQ(qa->focusCard, c.key) << c.name;
    // The key column serves for visibility too, since the one row that shows the page is also the
    // one that may take the keyboard.
    EXPECT_EQ(qa->panel->isVisible(), c.key) << c.name;
    nativeAction("state", {{"visible", false}});
    EXPECT_FALSE(qa->panel->isKeyWindow()) << c.name;
  }
}

// Global monitors see events bound for other applications, the local one those of this
// application, so the hit test needs both to follow the mouse everywhere.
TEST_F(QuickActionsTest, MouseMovesRunTheHitTestFromBothMonitors) {
  load();
  nativeAction("state", {{"visible", true}});
  web->clearRecord();
  ak::Event::setMouseLocation({20, 880});
  ak::EventMonitor::deliverGlobal(ak::Event::mouse(ak::EventType::mouseMoved, {20, 880}));
  // This event's own location, {20, 20} from the bottom, would give a page y of 880. Both scripts
  // say 20, which is 900 - 880, so the position comes from the shared mouse location and not from
  // the event.
  auto own = ak::Event::mouse(ak::EventType::mouseMoved, {20, 20}, qa->panel);
  auto passed = ak::EventMonitor::dispatch(own);
  // A local monitor that returns no event swallows it, and the panel would then never see its own
  // mouse moves.
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->locationInWindow, own.locationInWindow);
  EXPECT_EQ(scripts(), (std::vector<std::string>{"__native.hit(20.0, 20.0)", "__native.hit(20.0, 20.0)"}));
}

TEST_F(QuickActionsTest, TheEndOfThePageProcessGivesTheKeyboardBackAndReloads) {
  load();
  nativeAction("state", {{"visible", true}, {"focus", true}});
  ASSERT_TRUE(qa->panel->isKeyWindow());
  lines.clear();
  web->terminateWebContentProcess();
  auto logged = taken("");
  ASSERT_EQ(logged.size(), 2u);
  // Compared as a prefix, which leaves the rest of the line open. shown=true means the state is
  // recorded before it is reset, as shown is already false in the checks below.
  EXPECT_EQ(logged[0].rfind("[error] app_runtime/quick_actions_ended crashed shown=true", 0), 0u)
      << logged[0];
  EXPECT_EQ(logged[1], "[quick-actions] the page's process ended; reloading");
  EXPECT_FALSE(qa->loaded);
  EXPECT_FALSE(qa->shown);
  EXPECT_FALSE(qa->focusCard);
  EXPECT_EQ(pills, (std::vector<bool>{true, false}));
  EXPECT_FALSE(qa->panel->isKeyWindow());
  EXPECT_FALSE(qa->panel->isVisible());
  EXPECT_EQ(web->reloadCount(), 1);
  // Until the page says "loaded" again, nothing is called in it.
  web->clearRecord();
  qa->native("outside");
  EXPECT_TRUE(scripts().empty());
}

// Field and selection stay the same across the crash, so comparing them with what was last sent
// would find nothing new. The new page knows nothing of the old one's state and must be told
// again.
TEST_F(QuickActionsTest, APageLoadedAgainLearnsTheUnchangedFieldToo) {
  auto f = notes(u"hello world");
  select(f, {0, 5});
  focus(f);
  nativeAction("loaded");
  ASSERT_EQ(calls("selection").size(), 1u);
  web->terminateWebContentProcess();
  web->clearRecord();
  nativeAction("loaded");
  auto sent = calls("selection");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].integer("end"), 5);
}

TEST_F(QuickActionsTest, StopReleasesMonitorsRescanAndThePage) {
  auto f = notes(u"hello");
  focus(f);
  load();
  // Releasing the button schedules a rescan, which gives stop something pending to cancel.
  ak::EventMonitor::deliverGlobal(ak::Event::mouse(ak::EventType::leftMouseUp, {10, 10}));
  ASSERT_TRUE(qa->rescan);
  nativeAction("state", {{"visible", true}});
  qa->stop();
  EXPECT_TRUE(qa->monitors.empty());
  EXPECT_EQ(ak::EventMonitor::globalMonitorCount(), 0u);
  EXPECT_EQ(ak::EventMonitor::localMonitorCount(), 0u);
  EXPECT_TRUE(qa->rescan->isCancelled());
  EXPECT_EQ(runtime->contents().count("qa"), 0u);
  EXPECT_FALSE(qa->panel->isVisible());
  EXPECT_EQ(web->stopLoadingCount(), 1);
  web->clearRecord();
  // Moves past the time the rescan would have run; had the cancel not worked, a selection would be
  // sent to the page now.
  clock->advance(1);
  EXPECT_TRUE(calls("selection").empty());
}

TEST_F(QuickActionsTest, ReleasedControllerLeavesNothingBehind) {
  std::weak_ptr<QuickActionsController> weak = qa;
  qa->stop();
  qa.reset();
  // The test held the last strong reference. A monitor, message handler or timer that owned the
  // controller would keep it alive here.
  EXPECT_TRUE(weak.expired());
  // The page's messages after that reach nobody.
  nativeAction("state", {{"visible", true}});
  EXPECT_TRUE(pills.empty());
}

}  // namespace
}  // namespace tessaly::testing
