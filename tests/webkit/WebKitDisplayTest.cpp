// The real WebKit backend: scheme tasks, user scripts, script messages, evaluation, navigation
// and the end of the web-content process, in a view hosted off screen.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/MainLoop.h"
#include "platform/foundation/Text.h"
#include "platform/webkit/HostWindow.h"
#include "platform/webkit/WKWebView.h"

namespace pw = platform::webkit;
namespace pf = platform::foundation;

namespace {

// Serves a fixed set of pages; anything else is a 404.
class Pages : public pw::WKURLSchemeHandler {
 public:
  // Keys are whole URLs compared exactly, so the same page with a query added would miss and get
  // the 404. Lookup happens when a request arrives, which is why tests can fill this after the
  // view exists but before `load`.
  std::map<std::string, std::pair<std::string, std::string>> files;  // url -> (type, body)
  // Filled before the lookup, in order of arrival, so requests that end in a 404 are recorded too.
  std::vector<std::string> asked;
  std::vector<std::pair<std::string, std::string>> extraHeaders;  // added to every 200
  void startURLSchemeTask(pw::WKWebView*, const std::shared_ptr<pw::WKURLSchemeTask>& task) override {
    asked.push_back(task->requestURL());
    auto it = files.find(task->requestURL());
    if (it == files.end()) {
      // A missing page is still a complete answer, so a `fetch` for it resolves with status 404
      // instead of rejecting. The second test counts on this to read `r.status`.
      task->didReceiveResponse({task->requestURL(), 404, "HTTP/1.1", {}});
      task->didFinish();
      return;
    }
    // The length is the body's size in bytes: `{"ok":true}` gives "11".
    pw::HTTPURLResponse head{
        task->requestURL(),
        200,
        "HTTP/1.1",
        {{"Content-Type", it->second.first}, {"Content-Length", std::to_string(it->second.second.size())}}};
    head.headerFields.insert(head.headerFields.end(), extraHeaders.begin(), extraHeaders.end());
    // WebKit requires this order: the response first, then data, then the finish. A task accepts
    // nothing after it has finished.
    task->didReceiveResponse(head);
    task->didReceiveData(it->second.second);
    task->didFinish();
  }
  // Nothing is left to cancel, because each task is finished before `startURLSchemeTask` returns.
  void stopURLSchemeTask(pw::WKWebView*, const std::shared_ptr<pw::WKURLSchemeTask>&) override {}
};

class Messages : public pw::WKScriptMessageHandler {
 public:
  // Bodies pile up in order of arrival across page loads, so a test that waits on the count after
  // a second load has to clear them first.
  std::vector<pf::Value> bodies;
  void didReceiveScriptMessage(pw::WKUserContentController&, const pw::WKScriptMessage& message) override {
    bodies.push_back(message.body);
  }
};

class Navigation : public pw::WKNavigationDelegate {
 public:
  int finished = 0;
  // Counts failures both before and after the page's content begins to arrive.
  int failed = 0;
  int terminated = 0;
  void didFinishNavigation(pw::WKWebView&) override { ++finished; }
  void didFailNavigation(pw::WKWebView&, const pf::Error&) override { ++failed; }
  void didFailProvisionalNavigation(pw::WKWebView&, const pf::Error&) override { ++failed; }
  void webContentProcessDidTerminate(pw::WKWebView&) override { ++terminated; }
};

// Members are destroyed in reverse order, so the window goes before this struct's references to
// the view and the handlers.
struct Fixture {
  std::shared_ptr<Pages> pages = std::make_shared<Pages>();
  std::shared_ptr<Messages> messages = std::make_shared<Messages>();
  std::shared_ptr<Navigation> navigation = std::make_shared<Navigation>();
  std::shared_ptr<pw::WKWebView> view;
  std::unique_ptr<pw::HostWindow> window;

  explicit Fixture(const std::string& bootScript) {
    auto config = std::make_shared<pw::WKWebViewConfiguration>();
    // The scheme handler, message handler and boot script go into the configuration before the
    // view is made from it. WebKit takes scheme handlers only from the configuration a view is
    // created with.
    config->setURLSchemeHandler(pages, "test-ext");
    config->userContentController->addScriptMessageHandler(messages, "probe");
    config->userContentController->addUserScript(
        {bootScript, pw::WKUserScriptInjectionTime::atDocumentStart, true});
    view = pw::WKWebView::make({{0, 0}, {10, 10}}, config);
    // Without a view, `window` stays null too, so each test asserts on `view` before using
    // anything else.
    if (!view) return;
    view->setNavigationDelegate(navigation);
    window = std::make_unique<pw::HostWindow>(pf::CGRect{{-10000, -10000}, {10, 10}});
    window->setContentView(view);
  }
};

}  // namespace

TEST(WebKitDisplay, SchemePageSeesUserScriptFirstAndPostsMessages) {
  Fixture f("self.__boot = {n: 41};");
  ASSERT_TRUE(f.view) << "no web view (is there a display?)";
  f.pages->files["test-ext://host/page.html"] = {"text/html",
                                                 "<!doctype html><script src='app.js'></script>"};
  f.pages->files["test-ext://host/app.js"] = {"text/javascript",
                                              "window.webkit.messageHandlers.probe.postMessage({kind: "
                                              "'ready', n: self.__boot.n + 1, t: '\\ud800x'});"};
  f.view->load({"test-ext://host/page.html"});
  // The message and the end of navigation are reported separately, so the wait needs both.
  ASSERT_TRUE(
      pf::MainLoop::runUntil([&] { return !f.messages->bodies.empty() && f.navigation->finished > 0; }, 30));
  const pf::Value& body = f.messages->bodies.front();
  EXPECT_EQ(body.string("kind"), "ready");
  EXPECT_EQ(body.integer("n"), 42);
  // A lone surrogate from the page survives the trip into native text.
  ASSERT_TRUE(body.string("t"));
  // Compared as UTF-16 because a lone surrogate has no valid UTF-8 form. The hex escape ends at
  // `x`, which is not a hex digit.
  EXPECT_EQ(pf::toUTF16(*body.string("t")), std::u16string(u"\xD800x"));
  EXPECT_EQ(f.pages->asked.front(), "test-ext://host/page.html");

  std::optional<pf::Value> result;
  std::optional<pf::Error> error;
  bool done = false;
  // The parentheses make the braces an object literal; without them JavaScript would read a block.
  f.view->evaluateJavaScript("({a: [1, 'two', null, true]})", [&](auto r, auto e) {
    result = r;
    error = e;
    done = true;
  });
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return done; }, 10));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, pf::parseJSON(R"({"a":[1,"two",null,true]})").value());

  // Without this reset the next wait would return at once, on the outcome of the first evaluation.
  done = false;
  f.view->evaluateJavaScript("throw new Error('boom')", [&](auto r, auto e) {
    result = r;
    error = e;
    done = true;
  });
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return done; }, 10));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, pw::WKErrorDomain);
}

TEST(WebKitDisplay, FetchOfTheSchemeAndEndOfProcess) {
  Fixture f("");
  ASSERT_TRUE(f.view);
  // The page posts three messages from three separate fetches: the JSON body (or the error text),
  // the two header values, and the bare status number. They can arrive in any order.
  f.pages->files["test-ext://host/page.html"] = {
      "text/html",
      "<!doctype html><script>"
      "fetch('test-ext://host/data.json').then(r => r.json())"
      ".then(j => window.webkit.messageHandlers.probe.postMessage(j))"
      ".catch(e => window.webkit.messageHandlers.probe.postMessage(String(e)));"
      "fetch('test-ext://host/data.json').then(r => window.webkit.messageHandlers.probe.postMessage("
      "{type: r.headers.get('content-type'), cache: r.headers.get('cache-control')}));"
      "fetch('test-ext://host/missing').then(r => "
      "window.webkit.messageHandlers.probe.postMessage(r.status));"
      "</script>"};
  f.pages->files["test-ext://host/data.json"] = {"application/json", R"({"ok":true})"};
  f.pages->extraHeaders = {{"Cache-Control", "no-store"}};
  f.view->load({"test-ext://host/page.html"});
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return f.messages->bodies.size() >= 3; }, 30));
  bool sawJSON = false, saw404 = false, sawHead = false;
  // Each message is recognised by its shape, not its position.
  for (const auto& body : f.messages->bodies) {
    if (body.boolean("ok") == true) sawJSON = true;
    if (body.asInt() == 404) saw404 = true;
    if (body.find("type")) {
      sawHead = true;
      // The handler's fields arrive as given, each once.
      EXPECT_EQ(body.string("type"), "application/json");
      EXPECT_EQ(body.string("cache"), "no-store");
    }
  }
  EXPECT_TRUE(sawJSON) << pf::serializeJSON(f.messages->bodies.front()).value_or("");
  EXPECT_TRUE(saw404);
  EXPECT_TRUE(sawHead);

  f.view->terminateWebContentProcess();
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return f.navigation->terminated == 1; }, 10));
  // The first load left at least three bodies here, so without clearing them the last wait would
  // pass before the reloaded page had posted anything.
  f.messages->bodies.clear();
  f.view->reload();
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return f.messages->bodies.size() >= 3; }, 30));
}
