// The bundle's quick-actions page on the real WebKit (Xvfb in CI): it boots as a content page,
// says it has loaded and so learns the focused field at once, answers the hit test, gets the
// answers to its own actions, and comes back after its process ends.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "every-app/EveryAppEngine.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "fixtures/SimFixtures.h"
#include "overlays/EveryAppChecker.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/EventMonitor.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "quick-actions/PageValue.h"
#include "quick-actions/QuickActionsController.h"

namespace tessaly::testing {
namespace {

namespace ak = platform::appkit;
namespace pf = platform::foundation;

class QuickActionsDisplayTest : public ::testing::Test {
 protected:
  QuickActionsDisplayTest() {
    pf::UserDefaults::resetStandard();
    ak::EventMonitor::removeAll();
    auto sink = [this](const std::string& l) { lines.push_back(l); };
    runtime = ExtensionRuntime::make(false, false, sink);
    engine = std::make_shared<EveryAppEngine>(false, sink);
    checker = EveryAppChecker::make(runtime, sink);
  }
  ~QuickActionsDisplayTest() override {
    if (qa) qa->stop();
    ak::EventMonitor::removeAll();
    pf::UserDefaults::resetStandard();
  }

  // What the page keeps of what it was told, read back from the page itself.
  std::optional<pf::Value> pageState(const std::string& expression) {
    return pageValue(*qa->webView->webView(), "__native.state()" + expression);
  }
  // The page posts one of its own messages, as its scripts would.
  void pagePosts(const std::string& message) {
    qa->webView->webView()->evaluateJavaScript("window.webkit.messageHandlers.qiv.postMessage(" + message +
                                               "); 0");
  }
  std::string joined() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  platform::sim::ScopedDesktop desktop;
  std::vector<std::string> lines;
  std::shared_ptr<ExtensionRuntime> runtime;
  std::shared_ptr<EveryAppEngine> engine;
  std::shared_ptr<EveryAppChecker> checker;
  std::shared_ptr<QuickActionsController> qa;
};

TEST_F(QuickActionsDisplayTest, ThePageLoadsLearnsTheFieldAnswersAndComesBack) {
  ASSERT_TRUE(checker);
  auto notes = makePlainTextArea(*desktop, u"hello world");
  notes.store->setSelection({0, 5});
  engine->field = notes.focusedField();
  engine->currentTier = FieldTier::positions;

  qa = QuickActionsController::make(runtime, engine, checker,
                                    [this](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(qa) << joined();
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return qa->loaded; }, 30)) << joined();

  // The field was described as soon as the page said it had loaded.
  auto selection = pageState(".selection");
  ASSERT_TRUE(selection) << joined();
  EXPECT_EQ(selection->string("text"), "hello world");
  EXPECT_EQ(selection->integer("start"), 0);
  EXPECT_EQ(selection->integer("end"), 5);
  EXPECT_EQ(selection->string("app"), "Notes");
  ASSERT_TRUE(selection->find("rect") && selection->find("rect")->asObject());

  // The page shows its pill; a hit test over it asks the page, which has nothing drawn there.
  pagePosts("{kind: 'native', action: 'state', visible: true}");
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return qa->shown; }, 10));
  EXPECT_TRUE(qa->panel->isVisible());
  qa->panel->setIgnoresMouseEvents(false);
  ak::Event::setMouseLocation({200, 400});
  qa->hitTest();
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return qa->panel->ignoresMouseEvents(); }, 10));

  // One of the page's own actions and its answer.
  pagePosts("{kind: 'native', action: 'rects', id: 'r1', start: 0, end: 5}");
  std::optional<pf::Value> answer;
  ASSERT_TRUE(pf::MainLoop::runUntil(
      [&] {
        answer = pageState(".answers.r1");
        return answer && answer->find("rects");
      },
      10));
  const pf::Array* rects = answer->find("rects")->asArray();
  ASSERT_TRUE(rects);
  ASSERT_EQ(rects->size(), 1u);
  EXPECT_EQ((*rects)[0].number("width"), 40.0);

  // The page's process ends: the pill is gone and the page loads again, describing the field anew.
  qa->webView->webView()->terminateWebContentProcess();
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !qa->loaded; }, 10));
  EXPECT_FALSE(qa->shown);
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return qa->loaded; }, 30)) << joined();
  selection = pageState(".selection");
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->integer("end"), 5);
  bool reported = false;
  for (const auto& l : lines)
    reported = reported || l == "[quick-actions] the page's process ended; reloading";
  EXPECT_TRUE(reported) << joined();
}

}  // namespace
}  // namespace tessaly::testing
