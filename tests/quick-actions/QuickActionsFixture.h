#pragma once
// Quick actions on the simulated desktop, with the virtual clock and a recording web view in
// place of the page: a bundle of its own (runtime pages, a small extension, a recording
// sentence store), an unstarted runtime, an engine that is not started (tests set its field and
// tier, or let it follow an application), the checker, and the controller with its callbacks
// recorded. The test plays the page: it posts the page's messages and reads the calls made
// into it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ErrorReports.h"
#include "every-app/EveryAppEngine.h"
#include "fixtures/SimFixtures.h"
#include "overlays/CheckerFixture.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/EventMonitor.h"
#include "platform/appkit/RunningApplication.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "platform/webkit/RecordingWebView.h"
#include "quick-actions/QuickActionsController.h"
#include "support/TempHome.h"

namespace tessaly::testing {

namespace ak = platform::appkit;
namespace wk = platform::webkit;
using pf::CGRectMake;

inline std::string json(const pf::Value& value) { return pf::serializeJSON(value).value_or("?"); }

class QuickActionsTest : public ::testing::Test {
 public:
  QuickActionsTest() : bundle_(RECORDING_STORE) {}

  void SetUp() override {
    pf::UserDefaults::resetStandard();
    resetErrorReports();
    ak::EventMonitor::removeAll();
    ak::Screen::setScreens({mainScreen()});
    ak::Event::setMouseLocation({0, 0});
    auto sink = [this](const std::string& line) { lines.push_back(line); };
    runtime = ExtensionRuntime::make(false, false, sink);
    engine = std::make_shared<EveryAppEngine>(false, sink);
    checker = EveryAppChecker::make(runtime, sink);
    ASSERT_TRUE(checker);
    qa = QuickActionsController::make(runtime, engine, checker, sink);
    ASSERT_TRUE(qa);
    web = webkit.last();
    ASSERT_TRUE(web);
    qa->onPillUp = [this](bool up) { pills.push_back(up); };
    qa->onFlash = [this](const std::shared_ptr<FocusedField>& f, const std::vector<CFRange>& r) {
      flashes.emplace_back(f, r);
    };
  }
  void TearDown() override {
    if (qa) qa->stop();
    if (engine) engine->stop();
    ak::EventMonitor::removeAll();
    ak::Screen::setScreens({mainScreen()});
    pf::UserDefaults::resetStandard();
  }
  static ak::Screen mainScreen() { return {CGRectMake(0, 0, 1440, 900), CGRectMake(0, 0, 1440, 875)}; }

  // ---- Playing the page ----
  void post(const pf::Object& body) { web->postMessage("qiv", pf::Value(body)); }
  void nativeAction(const std::string& action, pf::Object more = {}) {
    more["kind"] = "native";
    more["action"] = action;
    post(more);
  }
  // The page reports itself loaded; what was evaluated and sent so far is forgotten.
  void load() {
    nativeAction("loaded");
    web->clearRecord();
    qa->lastSent.clear();
  }
  std::vector<std::string> scripts() const { return web->evaluatedScripts(); }
  // The arguments of every "__native.<name>(...)" call since the last clearRecord, parsed.
  std::vector<pf::Value> calls(const std::string& name) const {
    std::vector<pf::Value> out;
    const std::string head = "__native." + name + "(", tail = "); 0";
    for (const auto& s : scripts()) {
      if (s.rfind(head, 0) != 0 || s.size() < head.size() + tail.size()) continue;
      if (s.compare(s.size() - tail.size(), tail.size(), tail) != 0) continue;
      auto parsed = pf::parseJSON(s.substr(head.size(), s.size() - head.size() - tail.size()));
      out.push_back(parsed.value_or(pf::Value("unparsable")));
    }
    return out;
  }
  // The answers sent to the page since the last clearRecord, by id.
  std::vector<std::pair<std::string, pf::Value>> answers() const {
    std::vector<std::pair<std::string, pf::Value>> out;
    const std::string head = "__native.answer.apply(null, ", tail = "); 0";
    for (const auto& s : scripts()) {
      if (s.rfind(head, 0) != 0) continue;
      auto parsed = pf::parseJSON(s.substr(head.size(), s.size() - head.size() - tail.size()));
      if (!parsed || !parsed->asArray() || parsed->asArray()->size() != 2) continue;
      const auto& pair = *parsed->asArray();
      out.emplace_back(pair[0].asString() ? *pair[0].asString() : "?", pair[1]);
    }
    return out;
  }
  // The one answer under `id`, or none.
  std::optional<pf::Value> answerFor(const std::string& id) const {
    std::optional<pf::Value> found;
    for (auto& [key, value] : answers())
      if (key == id) found = value;
    return found;
  }

  // ---- The desktop ----
  // A plain text area made the engine's focused field, with usable character boxes. Its
  // frame is (100, 130, 600, 370); characters are 8 x 16 from (104, 134) on.
  std::shared_ptr<FocusedField> focus(SimField& f, FieldTier tier = FieldTier::positions) {
    auto field = f.focusedField();
    engine->field = field;
    engine->currentTier = tier;
    return field;
  }
  SimField notes(std::u16string text, std::string bundleID = "com.example.notes") {
    return makePlainTextArea(*desktop, std::move(text), std::move(bundleID));
  }
  void select(SimField& f, CFRange range) { f.store->setSelection(range); }

  std::vector<std::string> taken(const std::string& prefix = "[quick-actions] ") {
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    lines.clear();
    return out;
  }

  TempHome home_;
  CheckerBundle bundle_;
  platform::sim::ScopedDesktop desktop;
  pf::ScopedVirtualClock clock;
  wk::RecordingWebKit webkit;
  std::shared_ptr<ExtensionRuntime> runtime;
  std::shared_ptr<EveryAppEngine> engine;
  std::shared_ptr<EveryAppChecker> checker;
  std::shared_ptr<QuickActionsController> qa;
  std::shared_ptr<wk::RecordingWebView> web;
  std::vector<std::string> lines;
  std::vector<bool> pills;
  std::vector<std::pair<std::shared_ptr<FocusedField>, std::vector<CFRange>>> flashes;
};

}  // namespace tessaly::testing
