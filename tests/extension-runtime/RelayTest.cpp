// The usage-statistics relay: what may leave the machine, what the report carries, and the
// POST itself against a server on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "RuntimeFixture.h"
#include "extension-runtime/UsageRelay.h"
#include "fixtures/TestHttpServer.h"
#include "platform/foundation/MainLoop.h"

namespace tessaly::testing {
namespace {

namespace pf = platform::foundation;

// Tests the relay in two layers. The UsageRelay tests call usageReportRequest with a message and a
// context and inspect the request it returns, or its absence, without any network. The RelayTest
// cases post the same kind of message to a ready runtime and count what a local server receives,
// with the notice and the consent coming from the user defaults and the front app from the system
// record. The small builders give an acceptable report and context, from which the cases then
// depart.
pf::Object telemetry(const std::string& url, pf::Value body) {
  return {{"kind", "telemetry"}, {"url", url}, {"body", std::move(body)}};
}

// Leaves "properties" out entirely when none are given, which is a different case from properties
// that are present but not an object. "extra" is there to show that other body fields survive.
pf::Object report(const std::string& event, std::optional<pf::Value> properties = std::nullopt) {
  pf::Object body{{"event", event}, {"extra", 1}};
  if (properties) body["properties"] = *properties;
  return body;
}

// Every condition for sending is met here, so a refusal comes from what a case changes. The front
// app's identifier has capitals so that lower-casing shows in the result.
UsageRelayContext context() {
  UsageRelayContext c;
  c.endpoint = "https://telemetry.example/v1/events";
  c.noticeShown = true;
  c.statsEnabled = true;
  c.frontmostBundleIdentifier = "com.Example.Notes";
  c.ownBundleIdentifier = "app.tessaly.Tessaly";
  c.osMajorVersion = 14;
  return c;
}

const char* kURL = "https://telemetry.example/v1/events";

TEST(UsageRelay, EventNames) {
  // One letter and 63 more make 64 characters, the longest name accepted; the refused list adds
  // one character to it.
  std::string longest = "a" + std::string(63, 'b');
  // "$exception" passes although a name may not otherwise start with a dollar sign in these lists;
  // "$exceptions" is refused, so it is not a matter of prefix.
  for (const std::string& name : {std::string("app_launched"), std::string("a"), longest,
                                  std::string("$exception"), std::string("x9_")})
    EXPECT_TRUE(wellFormedUsageEvent(name)) << name;
  for (const std::string& name :
       {std::string("App"), std::string("9a"), std::string("_a"), longest + "c", std::string("a-b"),
        std::string(""), std::string("$exceptions"), std::string("é")})
    EXPECT_FALSE(wellFormedUsageEvent(name)) << name;
}

TEST(UsageRelay, OnlyTheConfiguredHostOverHttpsAfterTheNoticeWhileAllowed) {
  struct Case {
    const char* what;
    std::string url;
    std::string event;
    bool notice;
    bool enabled;
    std::string endpoint;
    bool sent;
  };
  const std::string https = kURL;
  // The scheme must be the endpoint's own, in lower case, and the host must be equal, with
  // sub-domains refused. Port 9 against an endpoint on port 8 passes for loopback.
  // "usage_stats_toggled" is sent even while statistics are off, but not before the notice was
  // shown.
  const Case cases[] = {
      {"allowed", https, "field_checked", true, true, https, true},
      {"plain http", "http://telemetry.example/v1/events", "field_checked", true, true, https, false},
      {"scheme in capitals", "HTTPS://telemetry.example/v1/events", "field_checked", true, true, https,
       false},
      {"another host", "https://evil.example/v1/events", "field_checked", true, true, https, false},
      {"a sub-domain", "https://x.telemetry.example/", "field_checked", true, true, https, false},
      {"no endpoint", https, "field_checked", true, true, "", false},
      {"bad name", https, "Field", true, true, https, false},
      {"no notice", https, "field_checked", false, true, https, false},
      {"no notice, toggle", https, "usage_stats_toggled", false, true, https, false},
      {"off", https, "field_checked", true, false, https, false},
      {"off, toggle", https, "usage_stats_toggled", true, false, https, true},
      {"loopback http endpoint", "http://127.0.0.1:9/t", "field_checked", true, true, "http://127.0.0.1:8/t",
       true},
      {"https to a loopback http endpoint", "https://127.0.0.1:9/t", "field_checked", true, true,
       "http://127.0.0.1:8/t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ctx = context();
    ctx.noticeShown = c.notice;
    ctx.statsEnabled = c.enabled;
    ctx.endpoint = c.endpoint;
    auto request = usageReportRequest(telemetry(c.url, report(c.event)), ctx);
    EXPECT_EQ(request.has_value(), c.sent);
    // A refused case has no request to inspect, and its refusal was already checked above.
    if (!request) continue;
    // The request goes to the address in the message, not to the configured endpoint: in the
    // loopback case that is port 9, although the endpoint says 8.
    EXPECT_EQ(request->url, c.url);
    EXPECT_EQ(request->httpMethod, "POST");
    EXPECT_EQ(request->value("Content-Type"), "application/json");
    EXPECT_EQ(request->timeoutInterval, 60);
  }
  // A body that is not an object and a message without a URL are refused even though the context
  // allows sending.
  EXPECT_FALSE(usageReportRequest(telemetry(kURL, "not an object"), context()));
  EXPECT_FALSE(usageReportRequest({{"kind", "telemetry"}, {"body", report("a")}}, context()));
}

TEST(UsageRelay, PropertiesAreSetAndTheHostnameFollowsTheEvent) {
  struct Case {
    const char* what;
    std::string event;
    std::optional<pf::Value> properties;
    std::optional<std::string> frontmost;
    const char* expected;
  };
  // The page supplies its own hostname and browser_name here. Neither survives in the cases that
  // use this value, while the harmless "k" does.
  const pf::Value mixed = pf::Object{{"hostname", "Com.Vendor.App"}, {"browser_name", "x"}, {"k", 1}};
  // The event decides the hostname. An ordinary event takes the front app in lower case,
  // "com.Example.Notes" giving "com.example.notes", and has none if no app or this app itself is
  // in front. App launches, exceptions and model health carry none. An error in the area
  // "app_download" keeps the hostname it brought, lower-cased, or goes without; an error in
  // another area is treated like an ordinary event.
  const Case cases[] = {
      {"no properties", "field_checked", std::nullopt, "com.Example.Notes",
       R"({"app":"mac_app","hostname":"com.example.notes","os_version":14})"},
      {"not an object", "field_checked", pf::Value("x"), std::nullopt,
       R"({"app":"mac_app","os_version":14})"},
      {"own app in front", "field_checked", mixed, "app.tessaly.Tessaly",
       R"({"app":"mac_app","k":1,"os_version":14})"},
      {"app event", "app_launched", mixed, "com.Example.Notes", R"({"app":"mac_app","k":1,"os_version":14})"},
      {"exception", "$exception", mixed, "com.Example.Notes", R"({"app":"mac_app","k":1,"os_version":14})"},
      {"model health", "model_health", mixed, "com.Example.Notes",
       R"({"app":"mac_app","k":1,"os_version":14})"},
      {"own error", "error_occurred", pf::Object{{"area", "app_download"}, {"hostname", "HuggingFace.CO"}},
       "com.Example.Notes",
       R"({"app":"mac_app","area":"app_download","hostname":"huggingface.co","os_version":14})"},
      {"own error without host", "error_occurred", pf::Object{{"area", "app_download"}}, "com.Example.Notes",
       R"({"app":"mac_app","area":"app_download","os_version":14})"},
      {"other error", "error_occurred", pf::Object{{"area", "model"}, {"hostname", "x"}}, "com.Example.Notes",
       R"({"app":"mac_app","area":"model","hostname":"com.example.notes","os_version":14})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ctx = context();
    ctx.frontmostBundleIdentifier = c.frontmost;
    auto request = usageReportRequest(telemetry(kURL, report(c.event, c.properties)), ctx);
    ASSERT_TRUE(request);
    auto body = pf::parseJSON(request->httpBody);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->string("event"), c.event);
    // Fields beside "properties" pass through unchanged; only the properties are rewritten.
    EXPECT_EQ(body->integer("extra"), 1);
    EXPECT_EQ(*body->find("properties"), pf::parseJSON(c.expected).value());
  }
}

class RelayTest : public RuntimeTest {
 protected:
  RelayTest() {
    server.route("/t", [](const TestHttpServer::Request&) { return TestHttpServer::Response{}; });
    // Set in the constructor so that the endpoint is in place before a test body creates its
    // runtime. The server picks its address at run time, so it cannot be a constant.
    setenv("TESSALY_TELEMETRY_ENDPOINT", server.url("/t").c_str(), 1);
  }
  // The environment belongs to the whole process, so a leftover value would reach tests that run
  // later.
  ~RelayTest() override { unsetenv("TESSALY_TELEMETRY_ENDPOINT"); }
  // Waits until the server has seen `count` reports, in real time (the shared session sends
  // on its own threads).
  bool reportsArrive(std::size_t count) {
    // Waits for at least `count` and gives up with false after ten seconds. Surplus reports do not
    // fail it, so callers must check the exact number themselves.
    return pf::MainLoop::runUntil([&] { return server.requestCount("/t") >= count; }, 10);
  }
  TestHttpServer server;
};

TEST_F(RelayTest, PostsOnlyWhileAllowed) {
  auto runtime = readyRuntime();
  auto& defaults = pf::UserDefaults::standard();
  system.record->frontmost = "com.example.Mail";
  post(telemetry(server.url("/t"), report("field_checked")));  // notice not shown yet
  defaults.set("usageStatsNoticeShown", true);
  defaults.set("usageStatsEnabled", false);
  post(telemetry(server.url("/t"), report("field_checked")));
  // Of the three reports posted so far only this one may leave: the first came before the notice,
  // the second while statistics were off.
  post(telemetry(server.url("/t"), report("usage_stats_toggled")));
  ASSERT_TRUE(reportsArrive(1));
  defaults.set("usageStatsEnabled", true);
  post(telemetry(server.url("/t"), report("field_checked", pf::Value(pf::Object{{"browser_name", "x"}}))));
  ASSERT_TRUE(reportsArrive(2));
  // Leaves time for a report that should have been held back to arrive, so that the exact count of
  // two below means something.
  pf::MainLoop::runUntil([] { return false; }, 0.3);

  auto requests = server.requests("/t");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  std::vector<std::string> events;
  for (const auto& r : requests) events.push_back(pf::parseJSON(r.body)->string("event").value_or(""));
  // Sorting makes the comparison independent of the order in which the server recorded the
  // reports.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"field_checked", "usage_stats_toggled"}));
  for (const auto& r : requests) {
    auto body = pf::parseJSON(r.body);
    if (body->string("event") != "field_checked") continue;
    // The browser_name given above is gone, and "com.example.Mail" from the system record has
    // become the lower-cased hostname.
    EXPECT_EQ(*body->find("properties"),
              pf::parseJSON(R"({"app":"mac_app","hostname":"com.example.mail","os_version":15})").value());
  }
  // Neither a report that was held back nor one that was sent writes a log line.
  EXPECT_TRUE(lines().empty());
}

TEST_F(RelayTest, ARedirectIsNotFollowed) {
  // Another server on the same host: only the endpoint that was checked may get a report.
  TestHttpServer elsewhere;
  elsewhere.route("/stolen", [](const TestHttpServer::Request&) { return TestHttpServer::Response{}; });
  // By HTTP's rules 307 and 308 repeat the POST with its body, so following one would hand over
  // the report itself; the other three are commonly followed with a GET.
  const int statuses[] = {301, 302, 303, 307, 308};
  for (int status : statuses)
    server.redirect("/r" + std::to_string(status), elsewhere.url("/stolen"), status);
  auto runtime = readyRuntime();
  pf::UserDefaults::standard().set("usageStatsNoticeShown", true);
  // These paths differ from the endpoint's "/t" and are still accepted, because the path is not
  // part of the check. That lets one server offer a redirect for each status.
  for (int status : statuses)
    post(telemetry(server.url("/r" + std::to_string(status)), report("field_checked")));
  ASSERT_TRUE(pf::MainLoop::runUntil(
      [&] {
        // Every redirect must have been answered before the other server is examined; otherwise a
        // count of zero could just mean that the posts were still on their way.
        for (int status : statuses)
          if (server.requestCount("/r" + std::to_string(status)) < 1) return false;
        return true;
      },
      10));
  // A followed redirect would arrive right after its answer.
  pf::MainLoop::runUntil([&] { return elsewhere.requestCount("/stolen") > 0; }, 2);
  EXPECT_EQ(elsewhere.requestCount("/stolen"), 0u);
  // Exactly one request for each status also shows that a redirect answer does not make the relay
  // send the report again.
  for (int status : statuses) EXPECT_EQ(server.requestCount("/r" + std::to_string(status)), 1u) << status;
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace tessaly::testing
