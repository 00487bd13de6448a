// The background script's side of quick actions, run in the real JavaScriptCore with the small
// WebExtension interface and a recording fetch: each action asks the model with a prompt of its
// own, and the answer or the failure goes back on the page's port under the request's id.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Text.h"
#include "platform/jsc/JSContext.h"

namespace tessaly::testing {
namespace {

namespace pf = platform::foundation;
using platform::jsc::JSContext;

// What the script finds around it: a port it can be connected on, and a model that answers
// as `window.modelAnswers` says (a text, a status, or "unreachable").
constexpr const char* kSurroundings = R"JS(
  var self = this;
  var requests = [], posted = [], connectListeners = [];
  var modelAnswers = [];
  this.AbortController = class { constructor() { this.signal = {}; } abort() {} };
  this.setTimeout = () => 0;
  this.clearTimeout = () => {};
  this.setInterval = () => 0;
  this.fetch = async (url, init) => {
    requests.push({url, body: JSON.parse(init.body)});
    const next = modelAnswers.length ? modelAnswers.shift() : 'An answer.';
    if (next === 'unreachable') throw new TypeError('no connection');
    if (typeof next === 'number') return {ok: false, status: next, json: async () => ({})};
    return {ok: true, status: 200, json: async () => ({choices: [{message: {content: next}}]})};
  };
  const listening = (list) => ({addListener: (f) => list.push(f)});
  this.browser = {
    runtime: {onConnect: listening(connectListeners), onMessage: listening([]),
              sendNativeMessage: async () => ({})},
    storage: {local: {get: async () => ({})}, onChanged: listening([])},
  };
  this.__qivBoot = {allowedOrigins: ['http://127.0.0.1:9']};
  function connect(name) {
    const port = {name, listeners: [], onMessage: {addListener(f) { port.listeners.push(f); }},
                  onDisconnect: {addListener() {}}, postMessage(m) { posted.push(m); }};
    for (const f of connectListeners) f(port);
    return port;
  }
)JS";

class BackgroundActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    js = JSContext::make();
    // The surroundings go in first because the script needs the browser object to register its
    // onConnect listener on.
    ASSERT_TRUE(js->evaluateScript(kSurroundings, "surroundings.js"));
    auto script = pf::files::read(std::filesystem::path(TESSALY_TEST_BUNDLE) /
                                  "Contents/PlugIns/TessalyExtension.appex/Contents/Resources/background.js");
    ASSERT_TRUE(script);
    ASSERT_TRUE(js->evaluateScript(*script, "background.js"))
        << (js->exception() ? *js->exception()->text : "");
    // connect() only reaches listeners that are already registered, so the port is opened after
    // the script has run. The closing 0 gives the evaluation a plain number as its result.
    ASSERT_TRUE(js->evaluateScript("var page = connect('qa'); 0"));
  }
  // Sends one request on the page's port; the promises it starts settle before this returns.
  void ask(const std::string& request) {
    // The request is spliced in as JavaScript source, not as JSON, so a test can write an
    // expression such as 'a'.repeat(8001) inside it.
    ASSERT_TRUE(js->evaluateScript("for (const f of page.listeners) f(" + request + "); 0"));
  }
  // Carries a JavaScript value over to C++ as JSON text. Each way this can fail yields a text of
  // its own, so a comparison in a test fails with a hint of the stage instead of stopping here.
  pf::Value value(const std::string& expression) {
    auto text = js->evaluateScript("JSON.stringify(" + expression + ")");
    if (!text) return pf::Value("threw");
    auto utf16 = text->toString();
    if (!utf16) return pf::Value("no text");
    return pf::parseJSON(pf::fromUTF16(*utf16)).value_or(pf::Value("unparsable"));
  }
  // Expected texts list object keys alphabetically, for example content before role, whatever
  // order the script built them in.
  std::string json(const std::string& expression) {
    return pf::serializeJSON(value(expression)).value_or("?");
  }

  std::shared_ptr<JSContext> js;
};

TEST_F(BackgroundActionsTest, EachRewriteAsksWithAPromptOfItsOwn) {
  std::set<std::string> prompts;
  for (const char* action : {"fix", "clearer", "shorter", "formal", "friendly"}) {
    // The action doubles as the request id, so an answer posted under the id of an earlier round
    // would not match.
    ask(std::string("{type: 'rewrite', id: '") + action + "', action: '" + action +
        "', text: 'they was here'}");
    // The body stays in a local because messages points into it; a temporary would be gone before
    // the checks below.
    auto body = value("requests[requests.length - 1].body");
    const pf::Array* messages = body.find("messages") ? body.find("messages")->asArray() : nullptr;
    ASSERT_TRUE(messages) << action;
    ASSERT_EQ(messages->size(), 2u) << action;
    EXPECT_EQ((*messages)[0].string("role"), "system") << action;
    prompts.insert((*messages)[0].string("content").value_or(""));
    EXPECT_EQ(json("requests[requests.length - 1].body.messages[1]"),
              R"({"content":"they was here","role":"user"})")
        << action;
    EXPECT_EQ(json("posted[posted.length - 1]"),
              std::string(R"({"id":")") + action + R"(","text":"An answer.","type":"answer"})");
  }
  // A set drops duplicates: two actions sharing one prompt would leave four entries here.
  EXPECT_EQ(prompts.size(), 5u);
  EXPECT_EQ(json("requests[0].url"), R"("http://127.0.0.1:9/v1/chat/completions")");
}

TEST_F(BackgroundActionsTest, AWriteAsksWithThePromptAndTheTextBeforeTheCaret) {
  // The doubled backslash leaves \n for JavaScript to read, so the script receives a real line
  // feed after the comma.
  ask("{type: 'write', id: 'w1', prompt: 'a thank-you note', before: 'Dear Ann,\\n'}");
  auto messages = value("requests[0].body.messages");
  ASSERT_TRUE(messages.asArray());
  ASSERT_EQ(messages.asArray()->size(), 3u);
  // Only the presence of the text is checked, which leaves the wording around it in the prompt
  // free to change.
  EXPECT_NE((*messages.asArray())[1].string("content").value_or("").find("Dear Ann,"), std::string::npos);
  EXPECT_EQ(json("requests[0].body.messages[2]"), R"({"content":"a thank-you note","role":"user"})");
  EXPECT_EQ(json("posted[0]"), R"({"id":"w1","text":"An answer.","type":"answer"})");
}

TEST_F(BackgroundActionsTest, FailuresAreAnsweredUnderTheRequestsId) {
  struct Case {
    const char* name;
    const char* model;  // what the model does, as modelAnswers takes it
    std::string request;
    const char* reason;
    // False means the script must refuse by itself, before any fetch. The action toString is such
    // a case: every plain JavaScript object inherits that name, so a bare property lookup would
    // find something.
    bool asks;
  } cases[] = {
      {"model loading", "503", "{type: 'rewrite', id: 'x', action: 'fix', text: 'a'}", "unavailable", true},
      {"model unreachable", "'unreachable'", "{type: 'rewrite', id: 'x', action: 'fix', text: 'a'}",
       "unavailable", true},
      {"model error", "500", "{type: 'rewrite', id: 'x', action: 'fix', text: 'a'}", "error", true},
      {"empty answer", "'  '", "{type: 'rewrite', id: 'x', action: 'fix', text: 'a'}", "error", true},
      {"unknown action", "'x'", "{type: 'rewrite', id: 'x', action: 'toString', text: 'a'}", "error", false},
      {"no text", "'x'", "{type: 'rewrite', id: 'x', action: 'fix'}", "error", false},
      {"empty prompt", "'x'", "{type: 'write', id: 'x', prompt: ' '}", "error", false},
      {"too long", "'x'", "{type: 'rewrite', id: 'x', action: 'fix', text: 'a'.repeat(8001)}", "too_long",
       false},
  };
  for (const auto& c : cases) {
    // All three arrays are replaced because the cases share one context. A refused request never
    // takes its 'x' from modelAnswers, and the next case would otherwise be given it.
    ASSERT_TRUE(
        js->evaluateScript(std::string("requests = []; posted = []; modelAnswers = [") + c.model + "]; 0"));
    ask(c.request);
    // The whole array is compared, so a second message next to the failure would also fail the
    // case.
    EXPECT_EQ(json("posted"), std::string(R"([{"id":"x","reason":")") + c.reason + R"(","type":"failed"}])")
        << c.name;
    EXPECT_EQ(value("requests.length"), pf::Value(c.asks ? 1 : 0)) << c.name;
  }
  // A message without an id, or on another port, is no request.
  ASSERT_TRUE(js->evaluateScript("posted = []; 0"));
  ask("{type: 'rewrite', action: 'fix', text: 'a'}");
  // The port counts as ignored when the script adds no message listener to it; otherwise the throw
  // makes the evaluation itself fail.
  ASSERT_TRUE(js->evaluateScript("connect('other').listeners.length === 0 || (() => { throw 1; })(); 0"));
  EXPECT_EQ(json("posted"), "[]");
}

}  // namespace
}  // namespace tessaly::testing
