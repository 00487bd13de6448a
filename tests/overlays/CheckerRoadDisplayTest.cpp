// The road of one check on the real WebKit: the checker on the bundle's own sentence store and
// runtime page, the extension's background script asking a stand-in model server on 127.0.0.1,
// the answers turned into suggestions for a field of the simulated desktop, and the fixes
// written back into that field.
#include <gtest/gtest.h>

#include <cstdlib>

#include "extension-runtime/ExtensionRuntime.h"
#include "fixtures/SimFixtures.h"
#include "fixtures/TestHttpServer.h"
#include "overlays/EveryAppChecker.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "support/TempHome.h"

namespace tessaly::testing {
namespace {

namespace pf = platform::foundation;

// A model that corrects "teh" and "has" the way a model would: the whole sentence back.
TestHttpServer::Response correction(const TestHttpServer::Request& request) {
  auto body = pf::parseJSON(request.body);
  std::string text;
  if (body)
    if (const pf::Value* messages = body->find("messages"); messages && messages->asArray())
      text = messages->asArray()->back().string("content").value_or("");
  for (auto [from, to] : {std::pair<std::string, std::string>{"teh", "the"}, {" has ", " have "}})
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  pf::Object answer{
      {"choices", pf::Array{pf::Object{{"message", pf::Object{{"role", "assistant"}, {"content", text}}}}}}};
  return {200, {{"Content-Type", "application/json"}}, *pf::serializeJSON(pf::Value(answer))};
}

class CheckerRoadDisplayTest : public ::testing::Test {
 protected:
  CheckerRoadDisplayTest() {
    model.route("/v1/chat/completions", correction);
    setenv("TESSALY_MODEL_SERVER_PORT", std::to_string(model.port()).c_str(), 1);
    pf::UserDefaults::resetStandard();
  }
  ~CheckerRoadDisplayTest() override {
    if (runtime) runtime->stop();
    checker.reset();
    runtime.reset();
    unsetenv("TESSALY_MODEL_SERVER_PORT");
    pf::UserDefaults::resetStandard();
  }
  std::string joined() const {
    std::string out;
    for (const auto& line : *lines) out += line + "\n";
    return out;
  }

  TempHome home;
  platform::sim::ScopedDesktop desktop;
  TestHttpServer model;
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<ExtensionRuntime> runtime;
  std::shared_ptr<EveryAppChecker> checker;
};

TEST_F(CheckerRoadDisplayTest, ATypedTextIsCheckedAndItsFixesWrittenBack) {
  auto log = [lines = lines](const std::string& line) { lines->push_back(line); };
  runtime = ExtensionRuntime::make(true, false, log);
  // The order of every-app start: the checker with its store's script context first, then the
  // runtime's web view.
  checker = EveryAppChecker::make(runtime, log);
  ASSERT_TRUE(checker);
  int updates = 0;
  checker->onUpdate = [&] { ++updates; };
  runtime->start();
  ASSERT_TRUE(runtime->webView()) << joined();

  // The field is handed over before the page is ready: the check waits in the runtime's queue.
  auto notes = makePlainTextArea(*desktop, u"They has a cat. It sleeps in teh sun.");
  checker->fieldChanged(notes.focusedField());
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return checker->suggestions.size() >= 2; }, 60))
      << joined() << " ready " << runtime->ready() << " requests "
      << model.requestCount("/v1/chat/completions") << " suggestions " << checker->suggestions.size();
  EXPECT_GE(model.requestCount("/v1/chat/completions"), 2u);

  std::vector<std::u16string> found;
  for (const auto& s : checker->suggestions) found.push_back(s.original + u">" + s.replacement);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::u16string>{u"has>have", u"teh>the"}));
  for (const auto& s : checker->suggestions)
    EXPECT_EQ(notes.store->text().substr(s.range.location, s.range.length), s.original);
  EXPECT_GT(updates, 0);

  // Fix all: written from the end backwards, into the other application.
  std::optional<std::vector<EveryAppChecker::FieldRanges>> done;
  checker->applyAll(std::nullopt, [&](std::vector<EveryAppChecker::FieldRanges> results) { done = results; });
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return done.has_value(); }, 60)) << joined();
  auto written = *done;
  EXPECT_EQ(notes.store->text(), u"They have a cat. It sleeps in the sun.");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].ranges.size(), 2u);

  // The field's next change brings its new text: the carried-over fixes leave nothing to show
  // and nothing new to check.
  auto before = model.requestCount("/v1/chat/completions");
  checker->fieldChanged(notes.focusedField());
  EXPECT_TRUE(checker->suggestions.empty()) << joined();
  pf::MainLoop::runUntil([] { return false; }, 1.0);
  EXPECT_TRUE(checker->suggestions.empty());
  EXPECT_EQ(model.requestCount("/v1/chat/completions"), before);
}

TEST_F(CheckerRoadDisplayTest, WithoutAModelTheStoreSaysCheckingIsUnavailable) {
  setenv("TESSALY_MODEL_SERVER_PORT", "9", 1);
  auto log = [lines = lines](const std::string& line) { lines->push_back(line); };
  runtime = ExtensionRuntime::make(true, false, log);
  checker = EveryAppChecker::make(runtime, log);
  runtime->start();
  auto notes = makePlainTextArea(*desktop, u"They has a cat.");
  checker->fieldChanged(notes.focusedField());
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return checker->unavailable(); }, 60)) << joined();
  EXPECT_TRUE(checker->suggestions.empty());
}

}  // namespace
}  // namespace tessaly::testing
