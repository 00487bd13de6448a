#pragma once
// The overlay controller on the checker fixture (a recording sentence store, document structure
// laid out by the test, the simulated desktop and the virtual clock), with recording web views
// for its panels, one 1440 x 900 screen, and the checker's state set directly by the tests.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CheckerFixture.h"
#include "every-app/EveryAppEngine.h"
#include "overlays/OverlayController.h"
#include "platform/appkit/EventMonitor.h"
#include "platform/appkit/Screen.h"
#include "platform/webkit/RecordingWebView.h"

namespace tessaly::testing {

namespace ak = platform::appkit;
namespace wk = platform::webkit;

inline Suggestion suggestionAt(std::string id, std::int64_t location, std::u16string original,
                               std::u16string replacement = u"x") {
  auto length = static_cast<std::int64_t>(original.size());
  return Suggestion{std::move(id), {location, length}, std::move(original), std::move(replacement), u"", u""};
}

class OverlayTest : public CheckerTest {
 protected:
  OverlayTest() {
    ak::EventMonitor::removeAll();
    ak::Screen::setScreens({ak::Screen{pf::CGRectMake(0, 0, 1440, 900), pf::CGRectMake(0, 0, 1440, 875)}});
    ak::Event::setMouseLocation({0, 0});
    engine =
        std::make_shared<EveryAppEngine>(true, [this](const std::string& line) { lines.push_back(line); });
    engine->currentTier = FieldTier::positions;
    controller =
        OverlayController::make(checker, engine, [this](const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(controller);
  }
  ~OverlayTest() override {
    if (controller) controller->stop();
    controller.reset();
    ak::EventMonitor::removeAll();
    ak::Screen::setScreens({ak::Screen{pf::CGRectMake(0, 0, 1440, 900), pf::CGRectMake(0, 0, 1440, 875)}});
  }

  // The recording web view of a panel.
  static std::shared_ptr<wk::RecordingWebView> web(const std::shared_ptr<OverlayPanel>& panel) {
    return std::dynamic_pointer_cast<wk::RecordingWebView>(panel->webView->webView());
  }
  static void loaded(const std::shared_ptr<OverlayPanel>& panel) {
    web(panel)->postMessage("qiv", pf::Value(pf::Object{{"kind", "overlay"}, {"action", "loaded"}}));
  }
  static void pageSays(const std::shared_ptr<OverlayPanel>& panel, pf::Object body) {
    body["kind"] = "overlay";
    web(panel)->postMessage("qiv", pf::Value(body));
  }
  // The props of every render call the panel's page got, in order.
  static std::vector<pf::Value> renders(const std::shared_ptr<OverlayPanel>& panel) {
    std::vector<pf::Value> out;
    const std::string head = "__overlay.render(", tail = "); 0";
    for (const auto& s : web(panel)->evaluatedScripts())
      if (s.rfind(head, 0) == 0 && s.size() > head.size() + tail.size())
        out.push_back(
            pf::parseJSON(s.substr(head.size(), s.size() - head.size() - tail.size())).value_or(pf::Value()));
    return out;
  }

  // The usage events relayed to the scripts since the last take: (event, props).
  std::vector<std::pair<std::string, pf::Object>> takeEvents() {
    std::vector<std::pair<std::string, pf::Object>> out;
    const auto& waiting = runtime->waiting();
    for (std::size_t i = eventsSeen_; i < waiting.size(); ++i) {
      for (const auto& argument : waiting[i].arguments) {
        if (argument.string("type") != std::optional<std::string>("vrel-telemetry")) continue;
        const pf::Value* props = argument.find("props");
        out.push_back({argument.string("event").value_or(""),
                       props && props->asObject() ? *props->asObject() : pf::Object{}});
      }
    }
    eventsSeen_ = waiting.size();
    return out;
  }
  std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    for (auto& e : takeEvents()) out.push_back(e.first);
    return out;
  }

  // A plain text area with its text, followed by the checker with these suggestions.
  std::shared_ptr<FocusedField> follow(const std::u16string& text, std::vector<Suggestion> suggestions = {},
                                       std::string bundleID = "com.example.notes") {
    sim = plain(text, std::move(bundleID));
    auto field = focused(sim);
    checker->field = field;
    checker->text = text;
    checker->suggestions = std::move(suggestions);
    return field;
  }

  // Boxes answered for "AXBoundsForRange" of the element in place of the layout's, for the
  // ranges the function knows; the others fall through to the layout.
  static void boxes(const std::shared_ptr<platform::sim::Element>& element,
                    std::function<std::optional<std::optional<CGRect>>(CFRange)> answer) {
    element->setParamHook(
        [answer](std::string_view name,
                 const platform::ax::Value& parameter) -> std::optional<platform::sim::Answer> {
          if (name != "AXBoundsForRange") return std::nullopt;
          auto range = parameter.range();
          if (!range) return std::nullopt;
          auto box = answer(*range);
          if (!box) return std::nullopt;
          if (!*box) return platform::sim::Answer::failure(platform::ax::kAXErrorNoValue);
          return platform::sim::Answer::of(platform::ax::Value(**box));
        });
  }

  // A screen point inside the AX rectangle's converted place, for the pointer.
  static pf::CGPoint screenPoint(double axX, double axY) { return {axX, 900 - axY}; }
  void moveMouse(pf::CGPoint p) {
    ak::Event::setMouseLocation(p);
    ak::EventMonitor::deliverGlobal(ak::Event::mouse(ak::EventType::mouseMoved, p));
  }
  void scroll(bool precise = true) {
    ak::EventMonitor::deliverGlobal(ak::Event::scroll(ak::Event::mouseLocation(), 0, -3, precise));
  }

  std::shared_ptr<EveryAppEngine> engine;
  std::shared_ptr<OverlayController> controller;
  SimField sim;
  wk::RecordingWebKit webkit;

 private:
  std::size_t eventsSeen_ = 0;
};

}  // namespace tessaly::testing
