// Content pages: full ids towards the background scripts, routing back by page, detaching,
// storage changes and the clipboard.
#include <gtest/gtest.h>

#include "RuntimeFixture.h"

namespace tessaly::testing {
namespace {

namespace pf = platform::foundation;
using Strings = std::vector<std::string>;

// Drives the runtime with two in-memory pages, "qa" and "ov", which record whatever reaches them
// as a function name followed by its JSON arguments. Messages enter either from a page through
// fromContent or from the background side through post, and the tests compare exact strings from
// calls() and from the pages' delivered lists. On the background side an id is the page id, a bar
// and the page's own id; on the way back that prefix picks the page and is stripped.
class RecordingPage : public RuntimeContent {
 public:
  explicit RecordingPage(std::string id) : id_(std::move(id)) {}
  std::string pageId() const override { return id_; }
  void deliver(const std::string& function, const pf::Array& arguments) override {
    // The "?" keeps a failed serialisation visible as a mismatch in the compared strings, where an
    // empty optional could not be read.
    delivered.push_back(function + " " + pf::serializeJSON(pf::Value(arguments)).value_or("?"));
  }
  Strings delivered;

 private:
  std::string id_;
};

class ContentTest : public RuntimeTest {
 protected:
  void SetUp() override {
    runtime = readyRuntime();
    runtime->attach(qa);
    runtime->attach(other);
  }
  bool fromQA(pf::Object message) { return runtime->fromContent(*qa, message); }
  std::shared_ptr<ExtensionRuntime> runtime;
  // The fixture owns both pages, so their lists can still be read after a page has been detached
  // from the runtime.
  std::shared_ptr<RecordingPage> qa = std::make_shared<RecordingPage>("qa");
  std::shared_ptr<RecordingPage> other = std::make_shared<RecordingPage>("ov");
};

TEST_F(ContentTest, PortsAndRequestsTravelUnderFullIds) {
  EXPECT_TRUE(fromQA({{"kind", "contentConnect"}, {"portId", "p1"}, {"name", "qa"}}));
  EXPECT_TRUE(fromQA({{"kind", "contentConnect"}, {"portId", "p2"}}));
  EXPECT_TRUE(fromQA({{"kind", "contentPort"}, {"portId", "p1"}, {"message", pf::Object{{"n", 1}}}}));
  EXPECT_TRUE(fromQA({{"kind", "contentSend"}, {"id", "r1"}}));
  EXPECT_TRUE(fromQA({{"kind", "contentSend"}, {"id", "r2"}, {"message", "hi"}}));
  EXPECT_TRUE(fromQA({{"kind", "storageWrite"}, {"changes", pf::Object{{"k", pf::Object{}}}}}));
  // The result tells whether the kind is accepted from a page, not whether anything was passed on:
  // the three malformed messages here return true and still add no entry to the list below.
  EXPECT_TRUE(fromQA({{"kind", "contentPort"}, {"portId", "p1"}}));  // no message: nothing
  EXPECT_TRUE(fromQA({{"kind", "contentSend"}, {"id", 5}}));         // wrong type: nothing
  EXPECT_TRUE(fromQA({{"kind", "storageWrite"}, {"changes", 1}}));
  // The whole list is compared, so order and absence count too. A missing name becomes an empty
  // string, and a request without a message is passed on with null, unlike a port message without
  // one.
  EXPECT_EQ(calls(),
            (Strings{
                R"(connect ["qa|p1","qa",{"url":"qiv-ext://extension/__runtime/native-content.html"}])",
                R"(connect ["qa|p2","",{"url":"qiv-ext://extension/__runtime/native-content.html"}])",
                R"(portMessage ["qa|p1",{"n":1}])",
                R"(message ["qa|r1",null,{}])",
                R"(message ["qa|r2","hi",{}])",
                R"(storageWrite [{"k":{}}])",
            }));
  EXPECT_EQ(runtime->contentPorts(), (std::set<std::string>{"qa|p1", "qa|p2"}));

  post({{"kind", "port"}, {"portId", "qa|p1"}, {"message", pf::Object{{"a", 1}}}});
  // Only the first bar separates page from port, so "qa|p1|x" reaches page "qa" as port "p1|x".
  // That full id was never connected, so the prefix alone decides the route.
  post({{"kind", "port"}, {"portId", "qa|p1|x"}, {"message", pf::Object{}}});
  // No page "zz" is attached, so this one must vanish without reaching either recorder.
  post({{"kind", "port"}, {"portId", "zz|p1"}, {"message", pf::Object{}}});
  post({{"kind", "reply"}, {"id", "qa|r1"}, {"response", pf::Object{{"ok", true}}}});
  // A reply without a response still has to answer the waiting page, which gets null.
  post({{"kind", "reply"}, {"id", "qa|r2"}});
  post({{"kind", "portClosed"}, {"portId", "qa|p2"}});
  EXPECT_EQ(qa->delivered,
            (Strings{R"(portMessage ["p1",{"a":1}])", R"(portMessage ["p1|x",{}])",
                     R"(reply ["r1",{"ok":true}])", R"(reply ["r2",null])", R"(portClosed ["p2"])"}));
  EXPECT_TRUE(other->delivered.empty());
  // The portClosed from the background side took "qa|p2" out of the set; "qa|p1" stays until its
  // page closes it below.
  EXPECT_EQ(runtime->contentPorts(), std::set<std::string>{"qa|p1"});

  EXPECT_TRUE(fromQA({{"kind", "contentPortClosed"}, {"portId", "p1"}}));
  EXPECT_TRUE(runtime->contentPorts().empty());
  EXPECT_EQ(calls().back(), R"(portClosed ["qa|p1"])");
}

TEST_F(ContentTest, DetachingClosesThePagesPortsOnly) {
  fromQA({{"kind", "contentConnect"}, {"portId", "p1"}});
  fromQA({{"kind", "contentConnect"}, {"portId", "p2"}});
  // The other page uses the same short id "p1". Only the full id "ov|p1" tells the two ports
  // apart, so a detach that went by short ids would close the wrong one.
  runtime->fromContent(*other, {{"kind", "contentConnect"}, {"portId", "p1"}});
  // Forgets the three connects, so that calls() holds only what detaching causes.
  view()->clearRecord();
  runtime->detach(*qa);
  EXPECT_EQ(calls(), (Strings{R"(portClosed ["qa|p1"])", R"(portClosed ["qa|p2"])"}));
  EXPECT_EQ(runtime->contentPorts(), std::set<std::string>{"ov|p1"});
  EXPECT_FALSE(runtime->contents().count("qa"));
  // The closing is told to the background side alone; the page that is leaving hears nothing about
  // its own ports, nor does a late port message reach it afterwards.
  EXPECT_TRUE(qa->delivered.empty());
  post({{"kind", "port"}, {"portId", "qa|p1"}, {"message", pf::Object{}}});
  EXPECT_TRUE(qa->delivered.empty());
}

TEST_F(ContentTest, StorageChangesReachEveryLivingPage) {
  auto gone = std::make_shared<RecordingPage>("gone");
  runtime->attach(gone);
  // Gives up the test's own reference without detaching, so the change is broadcast while an
  // attached page may already be gone.
  gone.reset();
  post({{"kind", "storageChanged"},
        {"changes", pf::Object{{"quickActionsEnabled", pf::Object{{"newValue", false}}}}}});
  EXPECT_EQ(qa->delivered, Strings{R"(storageChanged [{"quickActionsEnabled":{"newValue":false}}])"});
  EXPECT_EQ(other->delivered, qa->delivered);
  // The stored copy holds the bare new value: the change {"newValue":false} is kept as false,
  // while the pages receive the change object as it came.
  EXPECT_EQ(runtime->latestStorage().at("quickActionsEnabled"), pf::Value(false));
}

TEST_F(ContentTest, EndOfTheRuntimeProcessClosesContentPortsOnThePages) {
  fromQA({{"kind", "contentConnect"}, {"portId", "p1"}});
  runtime->fromContent(*other, {{"kind", "contentConnect"}, {"portId", "q"}});
  // The ports' other ends die with the process, so each page is told about its own port under the
  // short id. The pages themselves stay attached, as the last check shows.
  view()->terminateWebContentProcess();
  EXPECT_EQ(qa->delivered, Strings{R"(portClosed ["p1"])"});
  EXPECT_EQ(other->delivered, Strings{R"(portClosed ["q"])"});
  EXPECT_TRUE(runtime->contentPorts().empty());
  EXPECT_TRUE(runtime->contents().count("qa"));
}

TEST_F(ContentTest, AFullQueueClosesANewPortOnThePageAndAnswersItsRequest) {
  view()->terminateWebContentProcess();  // calls wait until the page is back
  // Each storage write adds one waiting call, so the loop ends with the queue exactly at its
  // limit.
  while (runtime->waiting().size() < ExtensionRuntime::MAX_WAITING)
    fromQA({{"kind", "storageWrite"}, {"changes", pf::Object{{"k", pf::Object{}}}}});
  // With no room left, neither call could ever be answered. The page therefore gets the port
  // closed and a null reply at once, and the port must not remain in contentPorts.
  EXPECT_TRUE(fromQA({{"kind", "contentConnect"}, {"portId", "p1"}}));
  EXPECT_TRUE(fromQA({{"kind", "contentSend"}, {"id", "r1"}, {"message", pf::Object{}}}));
  EXPECT_EQ(qa->delivered, (Strings{R"(portClosed ["p1"])", R"(reply ["r1",null])"}));
  EXPECT_TRUE(runtime->contentPorts().empty());
  EXPECT_TRUE(other->delivered.empty());
  EXPECT_EQ(runtime->waiting().size(), ExtensionRuntime::MAX_WAITING);
}

TEST_F(ContentTest, ClipboardHandedOnAndOtherKindsRelayedOrRefused) {
  EXPECT_TRUE(fromQA({{"kind", "clipboard"}, {"html", "<b>x</b>"}}));
  EXPECT_TRUE(fromQA({{"kind", "clipboard"}, {"html", ""}, {"text", "plain"}}));
  // Stops the test here on a wrong count, since the entries are indexed below.
  ASSERT_EQ(system.record->pasteboard.size(), 2u);
  EXPECT_EQ(system.record->pasteboard[0],
            (std::pair<std::optional<std::string>, std::string>{"<b>x</b>", ""}));
  // Empty html counts as no html and becomes nullopt, whereas in the entry above a missing text
  // becomes an empty string.
  EXPECT_EQ(system.record->pasteboard[1],
            (std::pair<std::optional<std::string>, std::string>{std::nullopt, "plain"}));

  int settings = 0;
  runtime->onOpenSettings = [&] { ++settings; };
  EXPECT_TRUE(fromQA({{"kind", "open"}, {"url", "https://example.com/"}}));
  EXPECT_TRUE(fromQA({{"kind", "openSettings"}}));
  EXPECT_TRUE(fromQA({{"kind", "log"}, {"text", "hi"}}));
  EXPECT_TRUE(fromQA({{"kind", "errorLog"}, {"line", "[runtime] e"}}));
  EXPECT_EQ(system.record->opened, Strings{"https://example.com/"});
  EXPECT_EQ(settings, 1);
  // A log text gets the "[runtime] log: " prefix, while an errorLog line is written exactly as
  // given.
  EXPECT_EQ(lines(), (Strings{"[runtime] log: hi", "[runtime] e"}));

  // These kinds are not accepted from a content page, and neither is a message without a kind. The
  // false result is paired with the checks below that the runtime stayed ready and nothing was
  // called.
  EXPECT_FALSE(fromQA({{"kind", "native"}, {"action", "loaded"}}));
  EXPECT_FALSE(fromQA({{"kind", "ready"}}));
  EXPECT_FALSE(fromQA({{"kind", "storage"}, {"items", pf::Object{}}}));
  EXPECT_FALSE(fromQA({{"nokind", 1}}));
  EXPECT_TRUE(runtime->ready());
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace tessaly::testing
