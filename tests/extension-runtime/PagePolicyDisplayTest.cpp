// The runtime's page on the real WebKit cannot be led away to another page: a navigation of the
// page, of a frame inside it or into a new window never reaches a server on 127.0.0.1, so no
// page there receives the boot object or writes the storage through the bridge.
#include <gtest/gtest.h>

#include "extension-runtime/ExtensionRuntime.h"
#include "fixtures/TestHttpServer.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TempHome.h"

namespace tessaly::testing {
namespace {

namespace pf = platform::foundation;

// A page that would take everything the bridge gives and write the storage.
const char* const EVIL = R"(<!doctype html><script>
  const boot = JSON.stringify(self.__qivBoot || null);
  fetch('/seen', {method: 'POST', body: boot});
  window.webkit.messageHandlers.qiv.postMessage({kind: 'storage', items: {stolen: true}});
  window.webkit.messageHandlers.qiv.postMessage({kind: 'ready', version: 'evil'});
</script>)";

TEST(PagePolicyDisplayTest, TheRuntimePageCannotBeLedToAnotherPage) {
  TempHome home;
  pf::UserDefaults::resetStandard();
  TestHttpServer server;
  for (const char* path : {"/evil", "/frame", "/window", "/seen"})
    server.route(path, [](const TestHttpServer::Request&) {
      return TestHttpServer::Response{200, {{"Content-Type", "text/html"}}, EVIL};
    });
  server.route("/sentinel", [](const TestHttpServer::Request&) {
    return TestHttpServer::Response{200, {{"Content-Type", "text/plain"}}, "ok"};
  });

  auto lines = std::make_shared<std::vector<std::string>>();
  auto runtime =
      ExtensionRuntime::make(false, false, [lines](const std::string& line) { lines->push_back(line); });
  runtime->start();
  ASSERT_TRUE(runtime->webView()) << "no web view (is there a display?)";
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return runtime->ready(); }, 60));
  const std::string page = runtime->webView()->url();
  ASSERT_EQ(page, "qiv-ext://extension/__runtime/runtime.html");
  auto storage = ExtensionRuntime::storageURL();
  auto before = pf::files::read(storage);

  const std::string base = server.baseURL();
  std::optional<pf::Value> outcome;
  bool evaluated = false;
  runtime->webView()->evaluateJavaScript("const f = document.createElement('iframe'); f.src = '" + base +
                                             "/frame'; document.body.appendChild(f);"
                                             "window.open('" +
                                             base + "/window');" + "location.href = '" + base +
                                             "/evil';"
                                             // Reaches the server after the attempts above were decided.
                                             "setTimeout(() => fetch('" +
                                             base + "/sentinel'), 500); 'asked'",
                                         [&](std::optional<pf::Value> result, std::optional<pf::Error>) {
                                           outcome = result;
                                           evaluated = true;
                                         });
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return evaluated; }, 30));
  EXPECT_EQ(outcome, pf::Value("asked"));
  // A load asked of the view itself goes through the same policy.
  runtime->webView()->load({base + "/evil"});
  auto asked = [&](const std::string& path) {
    for (const auto& request : server.requests())
      if (request.target == path) return true;
    return false;
  };
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return asked("/sentinel"); }, 30));
  // Some slack for a request that would have been sent at the same time.
  pf::MainLoop::runUntil([] { return false; }, 2);

  for (const char* path : {"/evil", "/frame", "/window", "/seen"}) EXPECT_FALSE(asked(path)) << path;
  EXPECT_EQ(runtime->webView()->url(), page);
  EXPECT_TRUE(runtime->ready());
  EXPECT_EQ(pf::files::read(storage), before);
  EXPECT_NE(pf::UserDefaults::standard().stringForKey("runtimeVersion"), std::optional<std::string>("evil"));

  // The page itself still works: a request goes round through the background script.
  bool replied = false;
  runtime->send({{"type", "something-else"}}, [&](auto) { replied = true; });
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return replied; }, 30));
  runtime->stop();
  pf::UserDefaults::resetStandard();
}

}  // namespace
}  // namespace tessaly::testing
