// The runtime host on recording web views: start, the call queue, ports, requests and replies,
// the page's messages, and the end of the page's process.
#include <gtest/gtest.h>

#include "RuntimeFixture.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace pw = platform::webkit;
using Strings = std::vector<std::string>;

// Drives the runtime host from both ends: native code calls the runtime and its ports, and post()
// plays the page's messages. calls() shows what the host then evaluated in the current view, as
// function name and JSON arguments, and lines() shows what it logged. Calls made before the page
// reports "ready" wait in a queue and are replayed afterwards. Ports and requests take their ids
// from one counter, so the expected ids depend on the order of calls in a test. Tests with
// restarts use a virtual clock and move it by hand.
class BridgeTest : public RuntimeTest {};

TEST_F(BridgeTest, StartBuildsOneHiddenViewOnTheRuntimePage) {
  auto runtime = makeRuntime();
  runtime->start();
  // A second start while a view exists does nothing; the counts of views and loads below would
  // show a second one.
  runtime->start();
  ASSERT_EQ(webkit.madeCount(), 1u);
  auto v = view();
  ASSERT_EQ(v->loads().size(), 1u);
  EXPECT_EQ(v->loads()[0].url, "qiv-ext://extension/__runtime/runtime.html");
  EXPECT_EQ(v->loads()[0].timeoutInterval, 60);
  EXPECT_EQ(v->frame().size, (pf::CGSize{10, 10}));
  EXPECT_FALSE(v->isInspectable());
  const auto& config = v->configuration();
  EXPECT_TRUE(std::dynamic_pointer_cast<RuntimeFiles>(config.urlSchemeHandler("qiv-ext")));
  EXPECT_TRUE(config.userContentController->handler("qiv"));
  ASSERT_EQ(config.userContentController->userScripts().size(), 1u);
  const auto& boot = config.userContentController->userScripts()[0];
  EXPECT_EQ(boot.source.rfind("self.__qivBoot = {", 0), 0u);
  // The boot object has to exist before the page's own scripts run, so it goes in at document
  // start.
  EXPECT_EQ(boot.injectionTime, pw::WKUserScriptInjectionTime::atDocumentStart);
  EXPECT_TRUE(boot.forMainFrameOnly);
  // WebKit may throttle or suspend a page whose view isn't in a visible window. This page is meant
  // to stay hidden and keep running, so that policy is turned off.
  EXPECT_EQ(config.preferences.inactiveSchedulingPolicy, pw::WKInactiveSchedulingPolicy::none);
  ASSERT_TRUE(runtime->window());
  // The window is placed far off screen and isn't shown either; it is there to hold the web view.
  EXPECT_EQ(runtime->window()->contentRect(), (pf::CGRect{{-10000, -10000}, {10, 10}}));
  EXPECT_EQ(runtime->window()->contentView(), runtime->webView());
  EXPECT_FALSE(runtime->window()->isVisible());
  EXPECT_EQ(lines(), Strings{"[runtime] starting"});

  // Stopping lets go of both the view and the window. The test's own v still refers to the old
  // view, so its count of stopped loads can be read.
  runtime->stop();
  EXPECT_FALSE(runtime->webView());
  EXPECT_FALSE(runtime->window());
  EXPECT_FALSE(runtime->ready());
  EXPECT_EQ(v->stopLoadingCount(), 1);
}

// Each failed start logs its reason and makes no view, and leaves the runtime able to start later
// once the files are in order.
TEST_F(BridgeTest, MissingFilesOrManifestLeaveItUnstarted) {
  auto runtime = makeRuntime(true);
  fs::remove_all(bundle.runtimeFolder());
  runtime->start();
  // An empty page file is enough to get past the first check, so the next start fails at the
  // broken manifest instead.
  writeFile(bundle.runtimeFolder() / "runtime.html", "");
  writeFile(bundle.extension() / "manifest.json", "{");
  runtime->start();
  EXPECT_EQ(webkit.madeCount(), 0u);
  EXPECT_EQ(lines(), (Strings{"[runtime] the extension's files aren't in the app",
                              "[runtime] couldn't read the extension's manifest"}));
  // An empty object is accepted as a manifest; a version isn't needed to start.
  writeFile(bundle.extension() / "manifest.json", "{}");
  runtime->start();
  ASSERT_EQ(webkit.madeCount(), 1u);
  EXPECT_TRUE(view()->isInspectable());
}

TEST_F(BridgeTest, CallsWaitForReadyAndReplayInOrderWithOneCounter) {
  auto runtime = makeRuntime();
  // Connecting before the start is allowed: the port is open and registered at once, and its
  // connect call waits. The request after it becomes msg-2 and not msg-1, because ports and
  // messages share the counter.
  auto port = runtime->connect("vrel", pf::Object{{"url", "native://com.example.Notes"}});
  bool replied = false;
  runtime->send(pf::Object{{"type", "vrel-telemetry"}}, [&](auto) { replied = true; });
  EXPECT_EQ(port->id, "port-1");
  EXPECT_TRUE(port->open);
  EXPECT_EQ(runtime->ports().count("port-1"), 1u);
  ASSERT_EQ(runtime->waiting().size(), 2u);
  runtime->start();
  // The view exists and is loading, but a call evaluated now would find no scripts to take it, so
  // nothing is sent before "ready".
  EXPECT_TRUE(view()->evaluatedScripts().empty());

  post({{"kind", "ready"}, {"version", "2.0.0"}});
  EXPECT_TRUE(runtime->ready());
  EXPECT_EQ(calls(), (Strings{R"(connect ["port-1","vrel",{"url":"native://com.example.Notes"}])",
                              R"(message ["msg-2",{"type":"vrel-telemetry"},{}])"}));
  // The arguments travel as one JSON array handed to apply. The trailing 0 is the value of the
  // evaluation, so what the function itself returns doesn't go back through WebKit, which reports
  // an error for results it can't convert.
  EXPECT_EQ(
      view()->evaluatedScripts()[0],
      R"(__qivRuntime.connect.apply(__qivRuntime, ["port-1","vrel",{"url":"native://com.example.Notes"}]); 0)");
  EXPECT_TRUE(runtime->waiting().empty());
  EXPECT_EQ(lines().back(), "[runtime] ready (extension 2.0.0)");
  EXPECT_EQ(pf::UserDefaults::standard().stringForKey("runtimeVersion"), "2.0.0");

  // A version that isn't a string is logged as "?" and clears the recorded one, so no outdated
  // version is left for the next start to compare with.
  post({{"kind", "ready"}, {"version", 7}});
  EXPECT_EQ(lines().back(), "[runtime] ready (extension ?)");
  EXPECT_FALSE(pf::UserDefaults::standard().stringForKey("runtimeVersion"));
  EXPECT_FALSE(replied);
}

TEST_F(BridgeTest, OnReadyRunsOnceTheQueueHasBeenReplayed) {
  auto runtime = makeRuntime();
  runtime->connect("vrel", {});
  std::vector<std::size_t> seen;  // evaluations and waiting calls when onReady ran
  // Expected is {1, 0}: the waiting connect has been evaluated and the queue is empty. A call made
  // from onReady therefore comes after the queued ones.
  runtime->onReady = [&] {
    seen.push_back(view()->evaluatedScripts().size());
    seen.push_back(runtime->waiting().size());
  };
  runtime->start();
  post({{"kind", "ready"}});
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 0}));
}

// A stop, unlike the end of the page's process, leaves ports open and requests pending, and what
// is posted meanwhile waits for the next page.
TEST_F(BridgeTest, StopKeepsQueuePortsAndRepliesForTheNextStart) {
  auto runtime = readyRuntime();
  auto port = runtime->connect("vrel", {});
  bool replied = false;
  runtime->send({{"type", "x"}}, [&](auto) { replied = true; });
  runtime->stop();
  EXPECT_FALSE(runtime->ready());
  EXPECT_TRUE(port->open);
  EXPECT_EQ(runtime->ports().size(), 1u);
  EXPECT_EQ(runtime->pendingReplies(), 1u);
  port->post({{"type", "check"}});
  EXPECT_EQ(runtime->waiting().size(), 1u);

  runtime->start();
  EXPECT_EQ(webkit.madeCount(), 2u);
  post({{"kind", "ready"}});
  // The connect went to the first page before the stop and isn't repeated; just the message posted
  // in between is replayed.
  EXPECT_EQ(calls(), Strings{R"(portMessage ["port-1",{"type":"check"}])"});
  // The id was given out before the stop, and its callback still gets the answer from the new
  // page.
  post({{"kind", "reply"}, {"id", "msg-2"}});
  EXPECT_TRUE(replied);
}

TEST_F(BridgeTest, EvaluationErrorsAndUnencodableCallsAreLogged) {
  auto runtime = readyRuntime();
  // NaN can't be written as JSON. The call is dropped with a log line, and the null callback must
  // be tolerated.
  runtime->send(pf::Object{{"x", std::numeric_limits<double>::quiet_NaN()}}, nullptr);
  EXPECT_EQ(lines(), Strings{"[runtime] couldn't encode a call to message"});
  runtime->setStorage({{"a", 1}});
  // Finishes the outstanding evaluation with an error; the log line names the function that was
  // called, here storageWrite.
  view()->completeEvaluations(std::nullopt,
                              pf::Error{pw::WKErrorDomain, 4, "A JavaScript exception occurred", nullptr});
  EXPECT_EQ(lines().back(), "[runtime] storageWrite failed: A JavaScript exception occurred");
}

TEST_F(BridgeTest, PortsCarryMessagesBothWaysAndCloseFromEitherSide) {
  auto runtime = readyRuntime();
  auto port = runtime->connect("vrel", {});
  std::vector<pf::Object> got;
  int disconnects = 0;
  port->onMessage = [&](const pf::Object& m) { got.push_back(m); };
  port->onDisconnect = [&] { ++disconnects; };

  // Of these four messages one arrives: a port takes objects, so the text and the array are
  // dropped, and an id that isn't registered is ignored.
  post({{"kind", "port"}, {"portId", port->id}, {"message", pf::Object{{"type", "results"}}}});
  post({{"kind", "port"}, {"portId", port->id}, {"message", "text"}});
  post({{"kind", "port"}, {"portId", port->id}, {"message", pf::Array{1}}});
  post({{"kind", "port"}, {"portId", "port-99"}, {"message", pf::Object{}}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(pf::Value(got[0]).string("type"), "results");

  port->post({{"type", "check"}});
  EXPECT_EQ(calls().back(), R"(portMessage ["port-1",{"type":"check"}])");

  // When the page closes a port, it is marked closed and taken out of the registry, and
  // onDisconnect runs.
  post({{"kind", "portClosed"}, {"portId", port->id}});
  EXPECT_FALSE(port->open);
  EXPECT_EQ(disconnects, 1);
  EXPECT_TRUE(runtime->ports().empty());
  view()->clearRecord();
  // On a closed port both calls do nothing, so the page isn't told about a port it has closed
  // itself.
  port->post({{"type", "check"}});
  port->disconnect();
  EXPECT_TRUE(calls().empty());

  auto second = runtime->connect("vrel", {});
  second->onDisconnect = [&] { ++disconnects; };
  // Closing from the native side tells the page once, however often it is called, and doesn't run
  // onDisconnect: the count stays at 1 from the first port.
  second->disconnect();
  second->disconnect();
  EXPECT_FALSE(second->open);
  EXPECT_EQ(disconnects, 1);
  EXPECT_TRUE(runtime->ports().empty());
  EXPECT_EQ(calls(), (Strings{R"(connect ["port-2","vrel",{}])", R"(portClosed ["port-2"])"}));
}

TEST_F(BridgeTest, RepliesReachTheirCallbackOnce) {
  auto runtime = readyRuntime();
  std::vector<std::optional<pf::Value>> answers;
  runtime->send({{"type", "a"}}, [&](auto r) { answers.push_back(r); });
  runtime->send({{"type", "b"}}, [&](auto r) { answers.push_back(r); });
  post({{"kind", "reply"}, {"id", "msg-1"}, {"response", pf::Object{{"ok", true}}}});
  // The first reply used up the callback, so this repeat is ignored, as is the reply to an unknown
  // id below.
  post({{"kind", "reply"}, {"id", "msg-1"}, {"response", 2}});
  post({{"kind", "reply"}, {"id", "msg-2"}});
  post({{"kind", "reply"}, {"id", "nobody"}, {"response", 3}});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], pf::Value(pf::Object{{"ok", true}}));
  // A reply without a response still calls back, with an empty optional. A sender can't assume
  // that there is a value.
  EXPECT_FALSE(answers[1]);
  EXPECT_EQ(runtime->pendingReplies(), 0u);
}

// A request with an id gets an answer even if its type is unknown or its message isn't an object;
// the answer is then null. The fifth has no id to reply to, so five requests give four replies.
TEST_F(BridgeTest, NativeRequestsAreAnsweredThroughReply) {
  auto runtime = readyRuntime();
  post({{"kind", "native"}, {"id", "n1"}, {"message", pf::Object{{"type", "take-app-events"}}}});
  post({{"kind", "native"}, {"id", "n2"}, {"message", pf::Object{{"type", "open-app"}}}});
  post({{"kind", "native"}, {"id", "n3"}, {"message", pf::Object{{"type", "other"}}}});
  post({{"kind", "native"}, {"id", "n4"}, {"message", "take-app-events"}});
  post({{"kind", "native"}, {"message", pf::Object{{"type", "open-app"}}}});
  auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  // Just the beginning is compared, as the contents of the events aren't this test's concern.
  EXPECT_EQ(c[0].rfind(R"(reply ["n1",{"events":[)", 0), 0u) << c[0];
  EXPECT_EQ(c[1], R"(reply ["n2",{"opened":true}])");
  EXPECT_EQ(c[2], R"(reply ["n3",null])");
  EXPECT_EQ(c[3], R"(reply ["n4",null])");
  // open-app is answered without going through the opener that records links.
  EXPECT_TRUE(system.record->opened.empty());
}

TEST_F(BridgeTest, PageMessagesForLinksSettingsAndLogs) {
  auto runtime = readyRuntime();
  int settings = 0;
  runtime->onOpenSettings = [&] { ++settings; };
  post({{"kind", "open"}, {"url", "https://example.com/help"}});
  post({{"kind", "open"}, {"url", "https://example.com:8443/a?b=1#c"}});
  // Refused are other schemes, an upper-case "HTTPS", addresses without a host, and addresses with
  // a space or line break in them. These eight and the two posts below, with a number and with no
  // url, make the ten log lines expected.
  for (const char* url : {"http://example.com/", "HTTPS://example.com/", "file:///etc/passwd", "https:",
                          "javascript:1", "https:///etc/passwd", "https://exa mple.com/", "https://a\nb/"})
    post({{"kind", "open"}, {"url", url}});
  post({{"kind", "open"}, {"url", 7}});
  post({{"kind", "open"}});
  post({{"kind", "openSettings"}});
  // With neither level nor text, the level falls back to "log" and the text is empty.
  post({{"kind", "log"}});
  // The line break is written as a backslash and n, so one message can't look like several log
  // lines.
  post({{"kind", "log"}, {"level", "warn"}, {"text", "line\nbreak"}});
  // Without debug the detail is left out of the log, and the next message, which has no line, logs
  // nothing.
  post({{"kind", "errorLog"}, {"line", "[runtime] oops"}, {"detail", "stack"}});
  post({{"kind", "errorLog"}, {"detail", "stack"}});
  post({{"kind", "unknown"}});
  post({{"kind", 3}});
  view()->postMessage("qiv", pf::Value("ready"));
  EXPECT_EQ(system.record->opened, (Strings{"https://example.com/help", "https://example.com:8443/a?b=1#c"}));
  EXPECT_EQ(settings, 1);
  Strings expected(10, "[runtime] not opening a link that isn't a web page");
  expected.insert(expected.end(), {"[runtime] log: ", "[runtime] warn: line\\nbreak", "[runtime] oops"});
  EXPECT_EQ(lines(), expected);
  EXPECT_TRUE(calls().empty());

  // With debug on, the detail follows after " | ". An empty detail adds no separator.
  auto debugRuntime = readyRuntime(true);
  post({{"kind", "errorLog"}, {"line", "[runtime] oops"}, {"detail", "stack"}});
  post({{"kind", "errorLog"}, {"line", "[runtime] plain"}, {"detail", ""}});
  EXPECT_EQ(lines(), (Strings{"[runtime] oops | stack", "[runtime] plain"}));
}

// Once the page is ready, a failed navigation doesn't count against it: the runtime stays ready
// and nothing is reloaded. Before "ready", the same failures lead to another try.
TEST_F(BridgeTest, NavigationFailuresAreLoggedOnly) {
  auto runtime = readyRuntime();
  view()->failProvisionalNavigation(pf::Error{pf::NSURLErrorDomain, -1, "no such page", nullptr});
  view()->failNavigation(pf::Error{pf::NSURLErrorDomain, -1, "cut short", nullptr});
  EXPECT_EQ(lines(),
            (Strings{"[runtime] page didn't load: no such page", "[runtime] page failed: cut short"}));
  EXPECT_TRUE(runtime->ready());
  EXPECT_EQ(view()->reloadCount(), 0);
}

TEST_F(BridgeTest, EndOfTheProcessClosesPortsDropsRepliesAndReloads) {
  pf::ScopedVirtualClock clock;
  auto runtime = readyRuntime();
  auto port = runtime->connect("vrel", {});
  int disconnects = 0;
  port->onDisconnect = [&] { ++disconnects; };
  bool replied = false;
  runtime->send({{"type", "x"}}, [&](auto) { replied = true; });
  auto dead = view();
  // Clears the old view's record, so the later check that it is empty shows that nothing more was
  // sent to the dead page.
  dead->clearRecord();

  dead->terminateWebContentProcess();
  EXPECT_FALSE(runtime->ready());
  EXPECT_FALSE(port->open);
  EXPECT_EQ(disconnects, 1);
  EXPECT_TRUE(runtime->ports().empty());
  // The pending request is dropped without calling back; replied is still false at the end of the
  // test.
  EXPECT_EQ(runtime->pendingReplies(), 0u);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0].rfind("[error] app_runtime/runtime_ended crashed", 0), 0u) << lines()[0];
  EXPECT_EQ(lines()[1], "[runtime] the web view's process ended; restarting");

  // Until the page is back and ready, calls wait; the old port stays silent.
  port->post({{"type", "check"}});
  auto again = runtime->connect("vrel", {});
  // The counter goes on across the restart: port-1, msg-2, then port-3. Ids from the old page
  // therefore can't collide with new ones.
  EXPECT_EQ(again->id, "port-3");
  EXPECT_TRUE(runtime->restartPending());
  clock->runPending();
  EXPECT_FALSE(runtime->restartPending());
  ASSERT_EQ(webkit.madeCount(), 2u);
  ASSERT_NE(view(), dead);
  EXPECT_EQ(runtime->webView(), view());
  EXPECT_EQ(runtime->window()->contentView(), runtime->webView());
  EXPECT_EQ(view()->loads().size(), 1u);
  EXPECT_TRUE(dead->evaluatedScripts().empty());
  EXPECT_TRUE(calls().empty());
  post({{"kind", "ready"}, {"version", "2.0.1"}});
  // Neither the old port nor the message posted on it reaches the new page; the port opened after
  // the end is the one connected.
  EXPECT_EQ(calls(), Strings{R"(connect ["port-3","vrel",{}])"});
  EXPECT_EQ(pf::UserDefaults::standard().stringForKey("runtimeVersion"), "2.0.1");
  // A late reply with an id from before the end finds no callback.
  post({{"kind", "reply"}, {"id", "msg-2"}, {"response", 1}});
  EXPECT_FALSE(replied);
}

TEST_F(BridgeTest, RestartsAfterProcessEndsBackOffAndStartAfreshOnceThePageStayedUp) {
  pf::ScopedVirtualClock clock;
  auto runtime = readyRuntime();
  // The n-th end in a row waits this long before the page comes back.
  const double expected[] = {0, 1, 2, 4, 8, 16, 32, 60, 60};
  for (std::size_t n = 0; n < std::size(expected); ++n) {
    SCOPED_TRACE(n + 1);
    EXPECT_EQ(ExtensionRuntime::crashRestartDelay(static_cast<int>(n + 1)), expected[n]);
    std::size_t made = webkit.madeCount();
    // Ready, but only briefly: the series goes on.
    clock->advance(5);
    view()->terminateWebContentProcess();
    if (expected[n] > 0) {
      // Stopping half a second short of the delay shows that the restart isn't early, and the
      // second half that it isn't late.
      clock->advance(expected[n] - 0.5);
      EXPECT_EQ(webkit.madeCount(), made);
      EXPECT_FALSE(runtime->ready());
      clock->advance(0.5);
    } else {
      // Even with a delay of 0 the restart goes through the clock and needs this step to happen.
      clock->runPending();
    }
    ASSERT_EQ(webkit.madeCount(), made + 1);
    post({{"kind", "ready"}});
  }

  // A page that stayed up a minute is brought back at once again.
  clock->advance(ExtensionRuntime::STAYED_UP);
  std::size_t made = webkit.madeCount();
  view()->terminateWebContentProcess();
  clock->runPending();
  EXPECT_EQ(webkit.madeCount(), made + 1);

  // Stopping drops a restart that was waiting; the next start begins the series anew.
  view()->terminateWebContentProcess();
  EXPECT_TRUE(runtime->restartPending());
  runtime->stop();
  EXPECT_FALSE(runtime->restartPending());
  // 120 s is longer than the longest delay, so a restart that had survived the stop would show up
  // as another view.
  clock->advance(120);
  EXPECT_EQ(webkit.madeCount(), made + 1);
  EXPECT_FALSE(runtime->webView());
  runtime->start();
  view()->terminateWebContentProcess();
  clock->runPending();
  // One view came from the restart after the minute, one from start(), and one from an immediate
  // restart. The last shows that the series began again at 0.
  EXPECT_EQ(webkit.madeCount(), made + 3);
}

TEST_F(BridgeTest, AFailedLoadIsTriedAgainWithGrowingDelaysUntilThePageIsReady) {
  pf::ScopedVirtualClock clock;
  auto runtime = makeRuntime();
  auto port = runtime->connect("vrel", {});
  runtime->start();
  const pf::Error offline{pf::NSURLErrorDomain, -1009, "offline", nullptr};
  // Unlike the series for process ends this one begins at 1 s, so a failing load isn't repeated at
  // once. It has the same doubling and the same cap of 60 s.
  const double expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (std::size_t n = 0; n < std::size(expected); ++n) {
    SCOPED_TRACE(n + 1);
    EXPECT_EQ(ExtensionRuntime::failedLoadDelay(static_cast<int>(n + 1)), expected[n]);
    std::size_t made = webkit.madeCount();
    // Alternates the two ways a load can fail, before and after the page's content begins to
    // arrive; both belong to one series.
    if (n % 2)
      view()->failNavigation(offline);
    else
      view()->failProvisionalNavigation(offline);
    // Another report of the same failure changes nothing.
    view()->failProvisionalNavigation(offline);
    clock->advance(expected[n] - 0.5);
    EXPECT_EQ(webkit.madeCount(), made);
    clock->advance(0.5);
    ASSERT_EQ(webkit.madeCount(), made + 1);
    EXPECT_EQ(view()->loads().size(), 1u);
  }
  // Failed loads don't close ports. The connect has been waiting through all the tries and is sent
  // once, when the page is ready.
  EXPECT_TRUE(port->open);
  EXPECT_TRUE(calls().empty());
  post({{"kind", "ready"}});
  EXPECT_EQ(calls(), Strings{R"(connect ["port-1","vrel",{}])"});

  // Ready: a failed navigation is only logged, and the series starts afresh.
  std::size_t made = webkit.madeCount();
  view()->failProvisionalNavigation(offline);
  clock->advance(120);
  EXPECT_EQ(webkit.madeCount(), made);
  EXPECT_TRUE(runtime->ready());
  // The new page isn't ready yet, so its failed load counts again. The wait is 1 s, the first
  // step, and not 60 s: one view from the restart, a second after two half seconds.
  view()->terminateWebContentProcess();
  clock->runPending();
  view()->failProvisionalNavigation(offline);
  clock->advance(0.5);
  EXPECT_EQ(webkit.madeCount(), made + 1);
  clock->advance(0.5);
  EXPECT_EQ(webkit.madeCount(), made + 2);
}

TEST_F(BridgeTest, TheQueueIsBoundedAndARefusedCallIsAnsweredAndLogged) {
  pf::ScopedVirtualClock clock;
  auto runtime = makeRuntime();
  // Fills the queue but for one place, which the connect below takes.
  for (std::size_t i = 0; i < ExtensionRuntime::MAX_WAITING - 1; ++i) runtime->setStorage({{"n", 1}});
  auto port = runtime->connect("vrel", {});
  EXPECT_TRUE(port->open);
  ASSERT_EQ(runtime->waiting().size(), ExtensionRuntime::MAX_WAITING);
  EXPECT_TRUE(lines().empty());

  // Full: a port comes back closed, a request is answered with no response (not from inside
  // send), and every refusal after the first is only counted.
  auto refused = runtime->connect("vrel", {});
  EXPECT_FALSE(refused->open);
  EXPECT_FALSE(runtime->ports().count(refused->id));
  std::vector<std::optional<pf::Value>> answers;
  // The callback comes later, through the clock, so a sender doesn't have to expect its answer
  // while send() is still running.
  runtime->send({{"type", "x"}}, [&](auto r) { answers.push_back(r); });
  EXPECT_TRUE(answers.empty());
  clock->runPending();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]);
  EXPECT_EQ(runtime->pendingReplies(), 0u);
  // An open port's messages are bounded too. With the refused connect, the request and the write
  // below, this makes the 4 refusals reported after "ready".
  port->post({{"type", "check"}});
  runtime->setStorage({{"n", 2}});
  EXPECT_EQ(runtime->waiting().size(), ExtensionRuntime::MAX_WAITING);
  // The line names the first call refused, connect, and the limit. The later three add no lines,
  // so a full queue doesn't flood the log.
  EXPECT_EQ(
      lines(),
      Strings{"[runtime] 1000 calls are waiting for the page; refusing connect and more until it is ready"});

  runtime->start();
  post({{"kind", "ready"}});
  EXPECT_EQ(lines()[lines().size() - 2], "[runtime] ready (extension ?)");
  EXPECT_EQ(lines().back(), "[runtime] 4 calls were refused while the page wasn't ready");
  auto c = calls();
  // The 1000 calls that were accepted are all replayed, and the connect made last comes last.
  ASSERT_EQ(c.size(), ExtensionRuntime::MAX_WAITING);
  EXPECT_EQ(c.back(), R"(connect ["port-1","vrel",{}])");

  // Ready again, the queue is empty and takes calls as before.
  view()->terminateWebContentProcess();
  EXPECT_TRUE(runtime->connect("vrel", {})->open);
  EXPECT_EQ(runtime->waiting().size(), 1u);
}

// A port refers to its runtime weakly, so keeping the port doesn't keep the runtime alive. After
// the runtime is gone, posting does nothing, and disconnect() still marks the port as closed.
TEST_F(BridgeTest, PortsOutliveTheirRuntimeHarmlessly) {
  std::shared_ptr<RuntimePort> port;
  {
    auto runtime = readyRuntime();
    port = runtime->connect("vrel", {});
  }
  EXPECT_FALSE(port->runtime.lock());
  port->post({{"type", "check"}});
  port->disconnect();
  EXPECT_FALSE(port->open);
}

}  // namespace
}  // namespace tessaly::testing
