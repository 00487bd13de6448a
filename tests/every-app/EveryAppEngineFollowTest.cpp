// Following the frontmost application: the permission wait, activations, the skip rules,
// observer registration and its retries, text requests, the focus poll, and stop().
#include <gtest/gtest.h>

#include "every-app/EngineHarness.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Bundle.h"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using platform::appkit::NSWorkspace;
namespace ax = platform::ax;

// Drives the engine on a simulated desktop with a hand-advanced clock, and judges it by its state,
// its probe lines and the notices it sends. The usual path is to build an application, add a fault
// if one is wanted, reset the request counts, follow, and then move time. runPending() delivers
// work already queued, such as activations and focus changes, while advance() also lets the
// permission poll, the retries and the focus poll come due. An accepted field gives two notices,
// one at once and one after its rating, so the expected counts mostly grow in twos. Counts and
// faults belong to the shared desktop, so the order of these steps matters.
struct Following : EngineHarness {};

TEST_F(Following, WaitsForThePermissionThenStarts) {
  auto f = textApp("com.example.notes");
  desktop->setTrusted(false);
  int trusted = 0;
  engine->onTrusted = [&] { ++trusted; };
  engine->start();
  EXPECT_EQ(lines, std::vector<std::string>{"[every-app] waiting for the Accessibility permission"});
  ASSERT_TRUE(engine->trustTimer);
  // Several polls pass without the permission, and none may start the engine or call onTrusted.
  clock->advance(6);
  EXPECT_EQ(trusted, 0);
  EXPECT_FALSE(engine->appElement);

  desktop->setTrusted(true);
  // Two seconds are enough for the next poll to see the permission, so the start happens inside
  // this call.
  clock->advance(2);
  EXPECT_EQ(trusted, 1);
  EXPECT_FALSE(engine->trustTimer);
  // Following begins straight after the start and may write lines of its own, so only a lower
  // bound on the count is checked.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[every-app] started (probe: true)");
  EXPECT_EQ(engine->appPid, f.app->pid());
  ASSERT_TRUE(engine->field);
  EXPECT_TRUE(engine->field->element == f.element());
  // The poll has ended, so more time must not report the permission a second time.
  clock->advance(10);
  EXPECT_EQ(trusted, 1);
}

TEST_F(Following, StopWhileWaitingEndsThePermissionPoll) {
  desktop->setTrusted(false);
  int trusted = 0;
  engine->onTrusted = [&] { ++trusted; };
  engine->start();
  engine->start();  // a second start makes no second poll
  // One stop has to undo both starts. If the second start had made its own timer, the pending
  // count below would be 1.
  engine->stop();
  EXPECT_FALSE(engine->trustTimer);
  EXPECT_EQ(clock->pendingCount(), 0u);
  desktop->setTrusted(true);
  clock->advance(10);
  EXPECT_EQ(trusted, 0);
}

TEST_F(Following, ProbeSettingIsNamedInTheStartLine) {
  auto quiet = makeEngine(false);
  // No application has been added here, so the start line is expected to stand alone.
  quiet->start();
  EXPECT_EQ(lines, std::vector<std::string>{"[every-app] started (probe: false)"});
  quiet->stop();
}

TEST_F(Following, SkipRules) {
  // The engine has to skip the application it runs in. A test binary may have no bundle id, in
  // which case the literal id is expected.
  auto own = platform::foundation::Bundle::main().bundleIdentifier().value_or("ai.lumora.Tessaly");
  // The Safari cases rest on comparing versions part by part: 18.3.1 is older than 18.4, but 18.10
  // is newer, although it sorts first as text. Without a known version Safari is skipped like a
  // recent one. The installed version also decides for Safari's web applications but not for the
  // Technology Preview, which is skipped even beside 17.0. An id with ".app." in it is not enough
  // to be skipped, as com.example.app.tool shows.
  struct Case {
    std::string id;
    std::optional<std::string> safari;  // installed Safari's version
    bool followed;
    std::string line;  // last probe line; empty: none expected
  } cases[] = {
      {"", std::nullopt, false, "(no bundle id) skipped"},
      {own, std::nullopt, false, own + " skipped"},
      {"com.apple.Safari", "18.3", true,
       "com.apple.Safari (Safari 18.3) is older than 18.4: checked here, not by the extension"},
      {"com.apple.Safari", "18.3.1", true,
       "com.apple.Safari (Safari 18.3.1) is older than 18.4: checked here, not by the extension"},
      {"com.apple.Safari", "18.4", false, "com.apple.Safari skipped"},
      {"com.apple.Safari", "18.4.1", false, "com.apple.Safari skipped"},
      {"com.apple.Safari", "18.10", false, "com.apple.Safari skipped"},
      {"com.apple.Safari", std::nullopt, false, "com.apple.Safari skipped"},
      {"com.apple.Safari.WebApp.1A2B", "17.6", true,
       "com.apple.Safari.WebApp.1A2B (Safari 17.6) is older than 18.4: checked here, not by the extension"},
      {"com.apple.Safari.WebApp.1A2B", "18.4", false, "com.apple.Safari.WebApp.1A2B skipped"},
      {"com.apple.SafariTechnologyPreview", "17.0", false, "com.apple.SafariTechnologyPreview skipped"},
      {"com.apple.Terminal", std::nullopt, false, "com.apple.Terminal skipped"},
      {"com.google.Chrome", std::nullopt, false, "com.google.Chrome skipped"},
      {"com.apple.appkit.xpc.openAndSavePanelService", std::nullopt, false,
       "com.apple.appkit.xpc.openAndSavePanelService skipped"},
      {"com.jetbrains.intellij", std::nullopt, false, "com.jetbrains.intellij skipped"},
      {"com.brave.Browser.app.xyz", std::nullopt, false, "com.brave.Browser.app.xyz skipped"},
      {"com.google.Chrome.app.abc", std::nullopt, false, "com.google.Chrome.app.abc skipped"},
      {"com.example.app.tool", std::nullopt, true, ""},
      {"com.apple.TextEdit", std::nullopt, true, ""},
  };
  // Numbers the made-up Safari bundles, Safari0.app, Safari1.app and so on, so that no case writes
  // into the bundle of an earlier one.
  int n = 0;
  for (auto& c : cases) {
    // A desktop of its own for every case: a Safari installed for one case would otherwise still
    // be found by the next, and the case without a version would prove nothing.
    sim::ScopedDesktop fresh;
    if (c.safari)
      platform::sim::installApplication(
          *fresh, "com.apple.Safari",
          makeBundle(scratch.path() / ("Safari" + std::to_string(n++) + ".app"), *c.safari));
    auto app = fresh->addApplication(c.id);
    lines.clear();
    // A probe line equal to the last one is not written again. The three cases 18.4, 18.4.1 and
    // 18.10 all expect "com.apple.Safari skipped", so without this the second and third would find
    // no line.
    engine->lastProbeLine.clear();
    follow(app);
    EXPECT_EQ(engine->appElement.has_value(), c.followed) << c.id;
    EXPECT_EQ(engine->appPid, app->pid()) << c.id;  // set even for a skipped application
    EXPECT_EQ(engine->bundleID, c.id);
    if (!c.line.empty()) {
      EXPECT_TRUE(hasProbe(c.line)) << c.id << ": " << lastProbe();
    } else {
      // A followed application may write other lines, so only the skip line is ruled out.
      EXPECT_EQ(countLines(c.id + " skipped"), 0u) << c.id;
    }
    // Stops before the case's desktop goes out of scope at the end of the round, so the engine
    // does not keep following an application of a desktop that is gone.
    engine->stop();
  }
}

TEST_F(Following, RepeatedProbeLinesAreWrittenOnce) {
  auto nameless = desktop->addApplication("");
  follow(nameless);
  // Following the same application again gives the same line, which is held back.
  follow(nameless);
  EXPECT_EQ(probes(), std::vector<std::string>{"(no bundle id) skipped"});
  follow(desktop->addApplication("com.apple.Terminal"));
  // Only the last line is remembered, not all earlier ones: the Terminal line came between, so the
  // nameless line counts as new and is written a second time.
  follow(nameless);
  EXPECT_EQ(probes(), (std::vector<std::string>{"(no bundle id) skipped", "com.apple.Terminal skipped",
                                                "(no bundle id) skipped"}));
}

// Digit runs compare as numbers and other characters as text. So 18.10 is above 18.4 because 10 is
// more than 4, 18.04 equals 18.4 because a leading zero adds nothing, and 18a comes before 18b by
// its letter. An empty string comes before "1".
TEST_F(Following, NumericVersionComparison) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"18.3.1", "18.4", -1}, {"18.4", "18.4", 0},  {"18.4.1", "18.4", 1}, {"18.10", "18.4", 1},
               {"9", "10", -1},        {"18.04", "18.4", 0}, {"", "1", -1},         {"18a", "18b", -1}};
  for (auto& c : cases) EXPECT_EQ(compareNumeric(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST_F(Following, ActivationsFollowTheFrontmostApplication) {
  auto notes = textApp("com.example.notes");
  auto terminal = desktop->addApplication("com.apple.Terminal");
  // Settles what the set-up queued before the engine starts, so the notice counts below hold only
  // what the engine did. Adding the terminal without activating it leaves notes in front.
  clock->runPending();
  engine->start();
  ASSERT_EQ(notices.size(), 2u);  // the new field, then again after its rating
  EXPECT_TRUE(notices[0].field == notices[1].field);
  EXPECT_TRUE(engine->observer);
  EXPECT_TRUE(engine->focusPoll);

  desktop->activate(terminal);
  clock->runPending();
  // Going to a skipped application drops the field, which takes a single notice without a field,
  // as there is nothing to rate.
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_FALSE(notices[2].field);
  EXPECT_FALSE(engine->appElement);
  EXPECT_FALSE(engine->observer);
  // The id is kept up to date for a skipped application too, although nothing of it is followed.
  EXPECT_EQ(engine->bundleID, "com.apple.Terminal");
  EXPECT_EQ(lastProbe(), "com.apple.Terminal skipped");

  // Losing nothing says nothing: a second skipped application gives no further notice.
  desktop->activate(desktop->addApplication("com.apple.Console"));
  clock->runPending();
  EXPECT_EQ(notices.size(), 3u);

  desktop->activate(notes.app);
  clock->runPending();
  ASSERT_EQ(notices.size(), 5u);
  EXPECT_TRUE(notices[3].field && notices[3].field->element == notes.element());
  // Coming back to the same element makes a new field object, so a holder of the old one can tell
  // that it is out of date by comparing pointers.
  EXPECT_FALSE(notices[3].field == notices[0].field);
}

TEST_F(Following, ObserverNotReadyIsRetriedTwentyTimesWhileFrontmost) {
  auto f = textApp("com.example.notes");
  platform::sim::Fault notReady;
  // The fault is narrowed to one kind of request, one process and one notification, so the other
  // registrations still succeed and the observer is worth keeping.
  notReady.op = platform::sim::Op::observe;
  notReady.pid = f.app->pid();
  notReady.name = "AXFocusedUIElementChanged";
  notReady.error = ax::kAXErrorCannotComplete;
  desktop->addFault(notReady);
  // Set-up may already have made requests. They are dropped so that the counts below start with
  // the follow.
  desktop->resetRequestCounts();
  follow(f.app);
  EXPECT_TRUE(hasProbe("com.example.notes not ready (error -25204), trying again"));
  // The count goes up when a retry is planned, not when it runs, so it is already 1 after the
  // first follow.
  EXPECT_EQ(engine->followAttempts, 1);
  EXPECT_TRUE(engine->appElement);
  EXPECT_TRUE(engine->observer);  // kept with what could be registered
  clock->advance(30);
  // One request from the first follow and twenty from the retries make 21, while followAttempts
  // stops at 20.
  EXPECT_EQ(desktop->requestCount("AXFocusedUIElementChanged"), 21);
  EXPECT_EQ(engine->followAttempts, 20);
  EXPECT_TRUE(engine->appElement);
  // Each follow writes the line again: the field line comes between, as the signature is new
  // after every unfollow.
  EXPECT_EQ(countLines("com.example.notes not ready"), 21u);

  // An activation resets the count.
  desktop->clearFaults();
  NSRunningApplication app = running(f.app);
  platform::appkit::NSNotification n{platform::appkit::NSWorkspaceDidActivateApplicationNotification,
                                     {{platform::appkit::NSWorkspaceApplicationKey, app}}};
  // Handed over directly, so nothing has to be queued or delivered. The faults are gone by now,
  // otherwise the new follow would fail and put the count back to 1.
  engine->appActivated(n);
  EXPECT_EQ(engine->followAttempts, 0);
}

TEST_F(Following, AHungApplicationHoldsTheMainThreadAboutASecondPerFollow) {
  auto f = textApp("com.example.notes");
  // Every request, the system-wide ones included, would take 10 s: the 0.5 s time-out ends each.
  platform::sim::Fault hung;
  // With no operation, name or process set, the fault applies to every request.
  hung.delay = 10;
  auto hangs = desktop->addFault(hung);
  desktop->resetRequestCounts();
  auto started = clock->uptime();
  follow(f.app);
  // At 0.5 s for each timed-out request, one second leaves room for two of them at most. A follow
  // that went on through all its registrations would go over it.
  EXPECT_LE(clock->uptime() - started, 1.0);
  EXPECT_TRUE(hasProbe("com.example.notes not ready (error -25204), trying again"));
  // Once the first registration has timed out the others are not tried, since each would hold the
  // main thread for another half second.
  EXPECT_EQ(desktop->requestCount("AXValueChanged"), 0);

  // Over a minute the retries and the focus poll back off: every request holds the main thread
  // for the time-out, and they hold it for a small part of the minute only.
  desktop->resetRequestCounts();
  clock->advance(60);
  // Retries at a fixed short pace would use up all twenty within the minute. Ten or fewer shows
  // that the gaps grow.
  EXPECT_LE(desktop->requestCount("AXFocusedUIElementChanged"), 10);
  EXPECT_EQ(desktop->requestCount("AXValueChanged"), 0);
  // Fifteen seconds at 0.5 s a request allows 30 requests of any kind in the minute, retries and
  // polls together.
  EXPECT_LE(static_cast<double>(desktop->requestCount()) * 0.5, 15.0);
  EXPECT_FALSE(engine->field);

  // Once it answers again, its field is followed and observed within a few seconds.
  auto answersAgain = [&](const char* when) {
    // hangs is captured by reference, so the second call removes the fault that was added later
    // and not the first one again.
    desktop->removeFault(hangs);
    desktop->resetRequestCounts();
    clock->advance(20);
    // A failed ASSERT leaves only this lambda, and the test goes on after the call.
    ASSERT_TRUE(engine->field) << when;
    EXPECT_TRUE(engine->field->element == f.element()) << when;
    // Exactly one registration: none would mean that the field is found but its changes are not
    // heard, and two that the follow was done twice.
    EXPECT_EQ(desktop->requestCount("AXValueChanged"), 1) << when;
  };
  answersAgain("while retries are left");

  hangs = desktop->addFault(hung);
  follow(f.app);
  // Long enough for all twenty retries to be used up even with their growing gaps, so the recovery
  // that follows can't come from a retry still waiting.
  clock->advance(300);
  EXPECT_EQ(engine->followAttempts, 20);
  EXPECT_FALSE(engine->field);
  answersAgain("after the retries ran out");
}

TEST_F(Following, RetryAfterSwitchingAwayDoesNothing) {
  auto f = textApp("com.example.notes");
  platform::sim::Fault notReady;
  notReady.op = platform::sim::Op::observe;
  notReady.name = "AXFocusedUIElementChanged";
  notReady.error = ax::kAXErrorFailure;
  desktop->addFault(notReady);
  desktop->resetRequestCounts();
  follow(f.app);
  // start() is not called here, so the engine doesn't hear of this activation. The retry has to
  // find out by itself that another application is in front, and the count of 1 is the first
  // follow's own request.
  desktop->activate(desktop->addApplication("com.example.other"));
  clock->advance(5);
  EXPECT_EQ(desktop->requestCount("AXFocusedUIElementChanged"), 1);
}

TEST_F(Following, StoppedEngineDoesNotFollowAgain) {
  auto f = textApp("com.example.notes");
  platform::sim::Fault notReady;
  notReady.op = platform::sim::Op::observe;
  notReady.name = "AXFocusedUIElementChanged";
  notReady.error = ax::kAXErrorCannotComplete;
  desktop->addFault(notReady);
  desktop->resetRequestCounts();
  follow(f.app);
  engine->stop();
  // The planned retry and the focus poll must both be gone at once. A retry left waiting would
  // follow again and bring the observer back after the stop.
  EXPECT_EQ(clock->pendingCount(), 0u);
  clock->advance(5);
  EXPECT_EQ(desktop->requestCount("AXFocusedUIElementChanged"), 1);
  EXPECT_FALSE(engine->observer);
  EXPECT_FALSE(engine->focusPoll);
}

TEST_F(Following, AlreadyRegisteredCountsAsSuccess) {
  auto f = textApp("com.example.notes");
  platform::sim::Fault already;
  already.op = platform::sim::Op::observe;
  already.name = "AXFocusedUIElementChanged";
  already.error = ax::kAXErrorNotificationAlreadyRegistered;
  desktop->addFault(already);
  // A count above zero is put in first, so the 0 below shows that success resets it and not just
  // that it was left alone.
  engine->followAttempts = 3;
  follow(f.app);
  EXPECT_EQ(engine->followAttempts, 0);
  EXPECT_EQ(countLines("com.example.notes not ready"), 0u);
  ASSERT_TRUE(engine->field);
}

TEST_F(Following, AnApplicationThatCannotBeObservedKeepsOnlyThePoll) {
  auto f = textApp("com.example.notes");
  auto app = running(f.app);
  // The running application is looked up while it is alive and followed after it has ended, so no
  // observer can be made for it.
  desktop->terminate(f.app);
  engine->follow(app);
  EXPECT_EQ(lastProbe(), "com.example.notes can't be observed");
  EXPECT_TRUE(engine->appElement);
  EXPECT_FALSE(engine->observer);
  EXPECT_FALSE(engine->focusPoll);
  // No field was held before, so nothing was lost and no notice is due.
  EXPECT_TRUE(notices.empty());
}

TEST_F(Following, NotificationsOfTheFollowedApplicationRefreshTheFocus) {
  auto f = textApp("com.example.notes");
  auto second = f.window->makeChild("AXTextArea");
  second->setFrame(CGRectMake(100, 450, 600, 40));
  second->showText({desktop->makeTextStore(u"other text")});
  follow(f.app);
  ASSERT_EQ(notices.size(), 2u);
  f.app->setFocused(second);
  clock->runPending();
  // The focus change alone brings a new pair of notices, without a new follow and without waiting
  // for the poll.
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_TRUE(notices[2].field->element == second->handle());
  EXPECT_TRUE(*engine->lastFocused == second->handle());
}

// Text requests: the manual request for Electron and chat applications, the document request
// for Pages and for chat applications without a focused element.
struct TextRequests : EngineHarness {
  // Both request attributes are made settable but get no value. A request can then succeed, and
  // reading the attribute afterwards tells whether it was made. The text has the focus before the
  // application is activated, and the queue is emptied so that follow() meets a settled desktop.
  std::shared_ptr<sim::Application> app(const std::string& id) {
    auto a = desktop->addApplication(id);
    a->root()->setSettable("AXManualAccessibility");
    a->root()->setSettable("AXEnhancedUserInterface");
    auto w = a->addWindow(CGRectMake(0, 0, 800, 600));
    auto t = w->makeChild("AXTextArea");
    t->setFrame(CGRectMake(0, 30, 800, 570));
    t->showText({desktop->makeTextStore(u"some words")});
    a->setFocused(t);
    desktop->activate(a);
    clock->runPending();
    return a;
  }
};

TEST_F(TextRequests, ChatApplicationIsAskedForItsDocumentOnlyWithoutFocus) {
  auto chat = app("com.openai.chat");
  follow(chat);
  EXPECT_TRUE(hasProbe("com.openai.chat asked for its text (ok, try 1)"));
  EXPECT_EQ(engine->askAttempts, 1);
  EXPECT_TRUE(engine->manualAccessibility.count(chat->pid()));
  EXPECT_TRUE(chat->root()->get("AXManualAccessibility")->boolean().value_or(false));
  // The document request is held back as long as there is a focused element, so this attribute
  // still has no value.
  EXPECT_FALSE(chat->root()->get("AXEnhancedUserInterface"));
  auto before = notices.size();

  clock->advance(3);  // focus present: nothing more to ask
  EXPECT_EQ(engine->askAttempts, 1);
  EXPECT_EQ(notices.size(), before);

  chat->setFocused(nullptr);
  clock->runPending();
  engine->lastFocused = std::nullopt;  // as if the poll saw the focus go
  // One poll period. With no focus to read, the poll goes on to the document request. Both kinds
  // of request share one counter, which is why this first document request is logged as try 2.
  clock->advance(1);
  EXPECT_TRUE(hasProbe("com.openai.chat asked for its document's text (ok, try 2)"));
  EXPECT_TRUE(engine->enhancedUI.count(chat->pid()));
  EXPECT_EQ(engine->askAttempts, 2);
}

TEST_F(TextRequests, FirstSuccessIsNotLateButASecondAttemptIs) {
  auto chat = app("com.anthropic.claudefordesktop");
  platform::sim::Fault busy;
  busy.op = platform::sim::Op::set;
  busy.name = "AXManualAccessibility";
  busy.error = ax::kAXErrorCannotComplete;
  // Only the first request fails, so the next poll's request succeeds.
  busy.times = 1;
  desktop->addFault(busy);
  follow(chat);
  EXPECT_TRUE(hasProbe("com.anthropic.claudefordesktop asked for its text (error -25204, try 1)"));
  EXPECT_FALSE(engine->manualAccessibility.count(chat->pid()));  // asked again later
  auto refreshes = notices.size();
  clock->advance(1);  // the poll asks again; success on try 2 means the text just appeared
  EXPECT_TRUE(hasProbe("com.anthropic.claudefordesktop asked for its text (ok, try 2)"));
  EXPECT_TRUE(engine->manualAccessibility.count(chat->pid()));
  EXPECT_EQ(notices.size(), refreshes + 2);  // the focus was read afresh and accepted again
}

TEST_F(TextRequests, FinalFailuresAreNotAskedAgain) {
  auto chat = app("com.deepseek.chat");
  platform::sim::Fault refused;
  refused.op = platform::sim::Op::set;
  refused.name = "AXManualAccessibility";
  refused.error = ax::kAXErrorAttributeUnsupported;
  desktop->addFault(refused);
  follow(chat);
  EXPECT_TRUE(hasProbe("com.deepseek.chat asked for its text (error -25205, try 1)"));
  // An unsupported attribute won't become supported by waiting, so the process is noted as done
  // even though the request failed. A request that could not complete leaves it unnoted and is
  // repeated.
  EXPECT_TRUE(engine->manualAccessibility.count(chat->pid()));
  // Five polls pass without another request.
  clock->advance(5);
  EXPECT_EQ(engine->askAttempts, 1);
}

TEST_F(TextRequests, AtMostTwentyRequestsPerFollow) {
  auto chat = app("com.openai.codex");
  platform::sim::Fault disabled;
  disabled.op = platform::sim::Op::set;
  disabled.name = "AXManualAccessibility";
  disabled.error = ax::kAXErrorAPIDisabled;
  desktop->addFault(disabled);
  follow(chat);
  // About one request a second brings the twentieth after some twenty seconds. The rest of the
  // time shows that no further one follows.
  clock->advance(40);
  EXPECT_EQ(engine->askAttempts, 20);
  EXPECT_TRUE(hasProbe("com.openai.codex asked for its text (error -25211, try 20)"));
  EXPECT_FALSE(hasProbe("com.openai.codex asked for its text (error -25211, try 21)"));
}

TEST_F(TextRequests, PagesIsAskedForItsDocumentOnFollow) {
  auto pages = app("com.apple.Pages");
  follow(pages);
  EXPECT_TRUE(hasProbe("com.apple.Pages asked for its document's text (ok, try 1)"));
  EXPECT_FALSE(hasProbe("com.apple.Pages asked for its text (ok, try 1)"));
  EXPECT_TRUE(engine->enhancedUI.count(pages->pid()));
  // Once per process for the engine's life, across follows.
  follow(pages);
  // Every follow starts the counter again at zero. It stays there because the process is already
  // in enhancedUI, whereas the first follow had brought it to 1.
  EXPECT_EQ(engine->askAttempts, 0);
}

TEST_F(TextRequests, PlainApplicationsAreNotAsked) {
  auto plain = app("com.example.notes");
  follow(plain);
  EXPECT_EQ(engine->askAttempts, 0);
  EXPECT_FALSE(plain->root()->get("AXManualAccessibility"));
  // Calling the request directly gives false as well: for an id and a bundle that need no request,
  // nothing is asked.
  EXPECT_FALSE(engine->askForText(plain->pid(), *engine->appElement, "com.example.notes", true));
}

TEST_F(TextRequests, ElectronApplicationsAreAskedForTheirText) {
  auto electron = app("com.example.electron");
  // Electron is recognised by the framework folder inside the bundle and not by the id, which is
  // no known one here. The bundle has to be in place before the follow.
  platform::sim::setBundleURL(
      *electron, makeBundle(scratch.path() / "Electron.app", "1.0", {"Electron Framework.framework"}));
  follow(electron);
  EXPECT_TRUE(engine->electronApp);
  EXPECT_TRUE(hasProbe("com.example.electron asked for its text (ok, try 1)"));
}

// The one-second focus poll: the safety net when notifications do not come.
struct FocusPoll : EngineHarness {};

TEST_F(FocusPoll, SeesFocusChangesTheObserverMissed) {
  auto f = textApp("com.example.notes");
  auto second = f.window->makeChild("AXTextArea");
  second->showText({desktop->makeTextStore(u"second")});
  follow(f.app);
  ASSERT_EQ(notices.size(), 2u);
  platform::ax::AXObserverRemoveRunLoopSource(engine->observer);  // notifications stop arriving
  f.app->setFocused(second);
  clock->runPending();
  // The focus has moved, but with the observer's source removed nothing tells the engine, so the
  // count stays until the poll runs.
  EXPECT_EQ(notices.size(), 2u);
  clock->advance(1);
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_TRUE(notices[2].field->element == second->handle());
  clock->advance(3);  // unchanged focus: no refresh
  EXPECT_EQ(notices.size(), 4u);
}

TEST_F(FocusPoll, FocusThatGoesAwayIsReportedOnce) {
  auto f = textApp("com.example.notes");
  follow(f.app);
  // Otherwise the observer could report the lost focus first and the poll would have nothing to
  // find.
  platform::ax::AXObserverRemoveRunLoopSource(engine->observer);
  f.app->setFocused(nullptr);
  clock->advance(1);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_FALSE(notices[2].field);
  EXPECT_FALSE(engine->field);
  // Both ways to the focus were tried, the application's own and the system-wide one, and the line
  // names the error of each.
  EXPECT_EQ(lastProbe(),
            "com.example.notes gives no focused element (error -25212, system-wide error -25212)");
  // Five more polls find the same absence. Neither the line nor the notice may come again.
  clock->advance(5);
  EXPECT_EQ(countLines("com.example.notes gives no focused element"), 1u);
  EXPECT_EQ(notices.size(), 3u);
}

TEST_F(FocusPoll, SystemWideFocusOfTheFollowedProcessIsUsed) {
  auto f = textApp("com.example.notes");
  platform::sim::Fault noFocus;
  noFocus.op = platform::sim::Op::get;
  // Limits the fault to requests to this application. The system-wide element still answers the
  // same attribute, so the focus can be read that way.
  noFocus.pid = f.app->pid();
  noFocus.name = "AXFocusedUIElement";
  noFocus.error = ax::kAXErrorCannotComplete;
  desktop->addFault(noFocus);
  follow(f.app);
  ASSERT_TRUE(engine->field);
  EXPECT_TRUE(engine->field->element == f.element());
  EXPECT_TRUE(hasProbe("com.example.notes focus read system-wide"));
  engine->refreshFocus();
  EXPECT_EQ(countLines("com.example.notes focus read system-wide"), 1u);
}

TEST_F(FocusPoll, SystemWideFocusOfAnotherProcessIsRefused) {
  auto f = textApp("com.example.notes");
  auto other = textApp("com.example.other");  // frontmost now, with its own focus
  platform::sim::Fault noFocus;
  noFocus.op = platform::sim::Op::get;
  noFocus.pid = f.app->pid();
  noFocus.name = "AXFocusedUIElement";
  noFocus.error = ax::kAXErrorCannotComplete;
  desktop->addFault(noFocus);
  follow(f.app);
  EXPECT_FALSE(engine->field);
  // The system-wide read gives an element of the other process. It must not be remembered either,
  // or the poll would compare the followed application's focus with a foreign element.
  EXPECT_FALSE(engine->lastFocused);
  EXPECT_FALSE(hasProbe("com.example.notes focus read system-wide"));
  (void)other;
}

TEST_F(FocusPoll, StopReleasesTimersObserverAndNotifications) {
  auto& center = NSWorkspace::shared().notificationCenter();
  // The notification center is shared, so observers are counted against this starting value and
  // not against zero.
  auto observersBefore = center.observerCount();
  auto f = textApp("com.example.notes");
  engine->start();
  EXPECT_EQ(center.observerCount(), observersBefore + 1);
  f.store->setText(u"changed");  // leaves a rating pending
  clock->runPending();
  ASSERT_TRUE(engine->pending);
  engine->stop();
  EXPECT_FALSE(engine->focusPoll);
  EXPECT_FALSE(engine->trustTimer);
  EXPECT_FALSE(engine->observer);
  EXPECT_FALSE(engine->appElement);
  // The engine still holds the rating after the stop, but cancelled, so it can't run and send a
  // notice later.
  EXPECT_TRUE(engine->pending->isCancelled());
  EXPECT_EQ(center.observerCount(), observersBefore);
  // Stopping while a field is held ends with a notice without a field, so the receiver lets go of
  // it.
  EXPECT_FALSE(notices.back().field);
  EXPECT_EQ(clock->pendingCount(), 0u);
  // Activation, focus change and passing time after the stop must all leave this count as it is.
  auto count = notices.size();
  desktop->activate(desktop->addApplication("com.example.other"));
  f.app->setFocused(nullptr);
  clock->advance(5);
  EXPECT_EQ(notices.size(), count);
  engine->stop();  // twice is fine
}

TEST_F(FocusPoll, ReleasingAnEngineWithoutStopLeavesNothingRunning) {
  auto& center = NSWorkspace::shared().notificationCenter();
  auto observersBefore = center.observerCount();
  auto f = textApp("com.example.notes");
  engine->start();
  // Destroying the engine has to do the work of stop(): a timer or observer left behind would call
  // into an object that no longer exists.
  engine.reset();
  EXPECT_EQ(center.observerCount(), observersBefore);
  EXPECT_EQ(clock->pendingCount(), 0u);
  f.app->setFocused(nullptr);
  f.store->setText(u"late");
  // Nothing is checked after this. The changes above and the three seconds give a leftover
  // callback its chance to run, which would show as a crash.
  clock->advance(3);
}

}  // namespace
}  // namespace tessaly
