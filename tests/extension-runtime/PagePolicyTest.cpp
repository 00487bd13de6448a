// The runtime's view shows the extension's pages only: navigations elsewhere are cancelled, and
// messages from any other document never reach the bridge.
#include <gtest/gtest.h>

#include "RuntimeFixture.h"
#include "extension-runtime/ExtensionPages.h"
#include "platform/foundation/FileHandle.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace pw = platform::webkit;

// Checks one rule at three depths: the URL test, the navigation policy built on it, and a running
// view with its message bridge. The first test needs no runtime and walks a table of URLs. The
// fixture tests then steer the view or post messages under a chosen document URL, and look for
// effects in the view's address, the ready state, the storage file, the settings callback and the
// log.
TEST(ExtensionPages, WhichURLsAreTheExtensionsOwnPages) {
  struct Case {
    const char* url;
    bool own;
  };
  const Case cases[] = {
      {"qiv-ext://extension/__runtime/runtime.html", true},
      {"qiv-ext://extension/__runtime/overlay.html?x=1#top", true},
      {"QIV-EXT://extension/manifest.json", true},
      {"qiv-ext://extension/", true},
      {"qiv-ext://extension", false},
      {"qiv-ext://EXTENSION/__runtime/runtime.html", false},
      {"qiv-ext://extension.evil/", false},
      {"qiv-ext://extension:80/", false},
      {"qiv-ext://user@extension/", false},
      {"qiv-ext://evil/extension/", false},
      {"qiv-ext:extension/", false},
      {"http://127.0.0.1:8080/evil", false},
      {"https://extension/", false},
      {"file:///__runtime/runtime.html", false},
      {"about:blank", false},
      {"about:srcdoc", false},
      {"data:text/html,<script>1</script>", false},
      {"javascript:alert(1)", false},
      {"blob:qiv-ext://extension/1234", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isExtensionPage(c.url), c.own) << c.url;
    pw::WKNavigationAction action{pw::URLRequest{c.url}, pw::WKNavigationType::linkActivated, false};
    EXPECT_EQ(extensionPagesOnly(action),
              c.own ? pw::WKNavigationActionPolicy::allow : pw::WKNavigationActionPolicy::cancel)
        << c.url;
    // A new window is refused even for the extension's own URLs, so the expected answer no longer
    // depends on the case.
    action.targetsNewWindow = true;
    EXPECT_EQ(extensionPagesOnly(action), pw::WKNavigationActionPolicy::cancel) << c.url;
  }
}

class RuntimePagePolicyTest : public RuntimeTest {};

TEST_F(RuntimePagePolicyTest, NavigationsAwayFromTheExtensionAreCancelled) {
  auto runtime = readyRuntime();
  auto v = view();
  EXPECT_EQ(v->navigate("http://127.0.0.1:8080/evil"), pw::WKNavigationActionPolicy::cancel);
  EXPECT_EQ(v->navigate("http://127.0.0.1:8080/frame", pw::WKNavigationType::other),
            pw::WKNavigationActionPolicy::cancel);
  // The address is the page's own; the last argument asks for a new window, and that alone gets it
  // cancelled.
  EXPECT_EQ(v->navigate("qiv-ext://extension/__runtime/runtime.html", pw::WKNavigationType::other, true),
            pw::WKNavigationActionPolicy::cancel);
  v->load({"https://example.com/"});
  // A refused load must leave the address as it was, not blank or half changed.
  EXPECT_EQ(v->url(), "qiv-ext://extension/__runtime/runtime.html");
  // Its own page comes back after a reload, and the runtime stays ready through all this.
  EXPECT_EQ(v->navigate("qiv-ext://extension/__runtime/runtime.html", pw::WKNavigationType::reload),
            pw::WKNavigationActionPolicy::allow);
  EXPECT_TRUE(runtime->ready());
}

TEST_F(RuntimePagePolicyTest, MessagesFromAnotherDocumentAreDropped) {
  // The runtime is started but not made ready, because a wrongly accepted "ready" message could
  // not be noticed on one that already is.
  auto runtime = makeRuntime();
  runtime->start();
  bool settings = false;
  runtime->onOpenSettings = [&] { settings = true; };
  auto storage = ExtensionRuntime::storageURL();
  // With the file gone beforehand, its existence after the loop could only come from an accepted
  // storage message.
  fs::remove(storage);
  for (const char* from :
       {"http://127.0.0.1:8080/evil", "about:blank", "qiv-ext://evil/__runtime/runtime.html", ""}) {
    // The three messages were chosen for effects that can be seen separately: the ready state, the
    // storage file and the settings callback.
    view()->postMessageFrom(from, "qiv", pf::Object{{"kind", "ready"}, {"version", "6.6.6"}});
    view()->postMessageFrom(from, "qiv", pf::Object{{"kind", "storage"}, {"items", pf::Object{{"a", 1}}}});
    view()->postMessageFrom(from, "qiv", pf::Object{{"kind", "openSettings"}});
  }
  EXPECT_FALSE(runtime->ready());
  EXPECT_FALSE(fs::exists(storage));
  EXPECT_FALSE(settings);
  // Only the start line is there, so dropped messages leave no trace in the log.
  EXPECT_EQ(lines(), std::vector<std::string>{"[runtime] starting"});

  // The page's own document is heard.
  post({{"kind", "openSettings"}});
  // Shows that the callback was connected all along, so the false above came from the drop and not
  // from a missing handler.
  EXPECT_TRUE(settings);
}

}  // namespace
}  // namespace tessaly::testing
