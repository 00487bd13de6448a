// The quick-actions page host: the panel and web view, the page's messages and answers, the
// calls into the page, what the page shows, the hit test and the end of the page's process.
#include "quick-actions/QuickActionsController.h"

#include "extension-runtime/ExtensionPages.h"
#include "platform/appkit/Color.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/webkit/WKUserContentController.h"
#include "platform/webkit/WKWebViewConfiguration.h"

namespace tessaly {

namespace ak = platform::appkit;
namespace pf = platform::foundation;
namespace wk = platform::webkit;

namespace {

// Stands between the web view's content controller, which keeps its handlers for as long as
// the web view lives, and the controller, which it must not keep alive.
class WeakQuickActionsHandler : public wk::WKScriptMessageHandler {
 public:
  explicit WeakQuickActionsHandler(std::weak_ptr<QuickActionsController> target)
      : target(std::move(target)) {}
  void didReceiveScriptMessage(wk::WKUserContentController&, const wk::WKScriptMessage& message) override {
    if (!fromExtensionPage(message)) return;
    if (auto controller = target.lock()) controller->received(message.body);
  }
  std::weak_ptr<QuickActionsController> target;
};

// A double as the shortest text that reads back as the same number, always with a digit after
// the point ("12.0", "310.5"): the serialiser writes doubles that way.
std::string decimal(double value) { return pf::serializeJSON(pf::Value(value)).value_or("0.0"); }

}  // namespace

QuickActionsController::QuickActionsController(std::shared_ptr<ExtensionRuntime> runtime,
                                               std::shared_ptr<EveryAppEngine> engine,
                                               std::shared_ptr<EveryAppChecker> checker, LogCallback log)
    : runtime(std::move(runtime)),
      engine(std::move(engine)),
      checker(std::move(checker)),
      log(std::move(log)) {}

std::shared_ptr<QuickActionsController> QuickActionsController::make(
    std::shared_ptr<ExtensionRuntime> runtime, std::shared_ptr<EveryAppEngine> engine,
    std::shared_ptr<EveryAppChecker> checker, LogCallback log) {
  if (!runtime || !engine || !checker) return nullptr;
  auto files = ExtensionRuntime::files();
  auto boot = runtime->contentBootScript();
  if (!files || !boot) return nullptr;

  std::shared_ptr<QuickActionsController> self(
      new QuickActionsController(std::move(runtime), std::move(engine), std::move(checker), std::move(log)));

  auto configuration = std::make_shared<wk::WKWebViewConfiguration>();
  configuration->setURLSchemeHandler(files, "qiv-ext");
  auto content = std::make_shared<wk::WKUserContentController>();
  content->addUserScript({*boot, wk::WKUserScriptInjectionTime::atDocumentStart, true});
  // A web view takes the handlers its content controller holds when it is built, so the
  // handler goes in before the web view is made.
  content->addScriptMessageHandler(std::make_shared<WeakQuickActionsHandler>(self), "qiv");
  configuration->userContentController = content;
  auto& info = pf::ProcessInfo::processInfo();
  // The page must keep answering hit tests while the panel is behind other windows.
  if (info.isOperatingSystemAtLeast({14, 0, 0}))
    configuration->preferences.inactiveSchedulingPolicy = wk::WKInactiveSchedulingPolicy::none;

  auto screens = ak::Screen::screens();
  CGRect screen = screens.empty() ? pf::CGRectMake(0, 0, 800, 600) : screens.front().frame;

  self->webView =
      OverlayWebView::make(pf::CGRectMake(0, 0, screen.size.width, screen.size.height), configuration);
  if (!self->webView) {
    self->say("[quick-actions] no web view can be made here");
    return nullptr;
  }
  self->webView->setDrawsBackground(false);
  if (info.isOperatingSystemAtLeast({13, 3, 0}))
    self->webView->webView()->setInspectable(pf::UserDefaults::standard().boolForKey("everyAppInspect"));

  self->panel = QuickActionsPanel::make(screen, ak::WindowStyle::nonactivatingPanel,
                                        ak::BackingStoreType::buffered, true);
  auto& p = *self->panel;
  p.setFloatingPanel(true);
  p.setLevel(ak::WindowLevels::floating + 1);
  p.setBecomesKeyOnlyIfNeeded(true);
  p.setHidesOnDeactivate(false);
  p.setOpaque(false);
  p.setBackgroundColor(ak::Color::clear());
  p.setHasShadow(false);
  p.setReleasedWhenClosed(false);
  p.setIgnoresMouseEvents(true);
  p.setCollectionBehavior(ak::WindowCollection::canJoinAllSpaces | ak::WindowCollection::transient |
                          ak::WindowCollection::ignoresCycle | ak::WindowCollection::fullScreenAuxiliary);
  // The content view is sized with the panel.
  p.setContentView(self->webView);
  self->webView->webView()->setNavigationDelegate(self);

  // Registered before the page is asked for, so that nothing the page sends is lost.
  self->runtime->attach(self);
  self->webView->webView()->load({std::string(ExtensionRuntime::BASE_URL) + PAGE,
                                  wk::NSURLRequestCachePolicy::useProtocolCachePolicy, 60.0});
  self->watchInput();
  return self;
}

void QuickActionsController::stop() {
  for (const auto& token : monitors) ak::EventMonitor::removeMonitor(token);
  monitors.clear();
  // The new-line and paste checks hold the controller weakly; once the owner lets go they do
  // nothing.
  if (rescan) rescan->cancel();
  if (followWork) followWork->cancel();
  runtime->detach(*this);
  panel->orderOut();
  if (auto& web = webView->webView()) web->stopLoading();
}

void QuickActionsController::say(const std::string& line) const {
  if (log) log(line);
}

void QuickActionsController::evaluate(const std::string& script) {
  if (auto& web = webView->webView()) web->evaluateJavaScript(script, nullptr);
}

void QuickActionsController::deliver(const std::string& function, const Array& arguments) {
  auto json = pf::serializeJSON(Value(arguments));
  if (!json) return;
  evaluate("__qivRuntime." + function + ".apply(__qivRuntime, " + *json + "); 0");
}

void QuickActionsController::native(const std::string& function, const std::optional<Value>& argument) {
  if (!loaded) return;
  std::string text = "null";
  if (argument) {
    // Wrapped in an array so that a lone text, number or Boolean serialises too; the brackets
    // are cut off again.
    if (auto json = pf::serializeJSON(Value(Array{*argument})); json && json->size() >= 2)
      text = json->substr(1, json->size() - 2);
  }
  evaluate("__native." + function + "(" + text + "); 0");
}

void QuickActionsController::answer(const std::string& id, const Object& result) {
  auto json = pf::serializeJSON(Value(Array{Value(id), Value(result)}));
  if (!json) return;
  evaluate("__native.answer.apply(null, " + *json + "); 0");
}

void QuickActionsController::received(const Value& body) {
  const Object* message = body.asObject();
  if (!message) return;
  auto kind = body.string("kind");
  if (!kind) return;
  if (*kind != "native") {
    runtime->fromContent(*this, *message);
    return;
  }
  auto action = body.string("action");
  if (!action) return;
  const std::string& a = *action;
  std::weak_ptr<QuickActionsController> weak = weak_from_this();

  if (a == "loaded") {
    loaded = true;
    // A page that has just loaded knows nothing of what an earlier page was told (after the
    // end of its process it is a new page), so the field is described even when unchanged.
    lastSent.clear();
    fieldChanged(engine->field);
  } else if (a == "state") {
    pageState(body.boolean("visible").value_or(false), body.boolean("focus").value_or(false));
  } else if (a == "apply") {
    auto id = body.string("id");
    if (!id) return;
    // Lists of another shape count as empty, as a whole.
    std::vector<std::string> fixes;
    if (const Value* list = body.find("fixes"); list && list->asArray()) {
      for (const auto& v : *list->asArray()) {
        if (!v.asString()) {
          fixes.clear();
          break;
        }
        fixes.push_back(*v.asString());
      }
    }
    Array edits;
    if (const Value* list = body.find("edits"); list && list->asArray()) {
      edits = *list->asArray();
      for (const auto& v : edits)
        if (!v.asObject()) {
          edits.clear();
          break;
        }
    }
    apply(edits, [weak, id = *id, fixes](Object result) {
      auto self = weak.lock();
      auto ok = Value(result).boolean("ok");
      if (self && !fixes.empty() && !result.empty() && ok == std::optional<bool>(true))
        self->checker->outcome(fixes, "fixed_pill");
      if (self) self->answer(id, result);
    });
  } else if (a == "insert") {
    auto id = body.string("id");
    if (!id) return;
    insert(*message, [weak, id = *id](Object result) {
      if (auto self = weak.lock()) self->answer(id, result);
    });
  } else if (a == "flash") {
    flash(body);
  } else if (a == "rects") {
    auto id = body.string("id");
    if (!id) return;
    answer(*id, {{"rects", rects(body.integer("start").value_or(0), body.integer("end").value_or(0))}});
  }
}

void QuickActionsController::flash(const Value& body) {
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  if (const Value* list = body.find("ranges"); list && list->asArray()) {
    bool wellFormed = true;
    for (const auto& inner : *list->asArray()) {
      const Array* numbers = inner.asArray();
      if (!numbers) {
        wellFormed = false;
        break;
      }
      for (const auto& n : *numbers) wellFormed = wellFormed && n.asInt().has_value();
      if (!wellFormed) break;
      if (numbers->size() == 2) pairs.emplace_back(*(*numbers)[0].asInt(), *(*numbers)[1].asInt());
    }
    if (!wellFormed) pairs.clear();
  }
  auto start = body.integer("start");
  auto end = body.integer("end");
  if (start && end) pairs.emplace_back(*start, *end);

  std::vector<CFRange> ranges;
  for (auto [a, b] : pairs)
    if (a < b) ranges.push_back(CFRange{a, b - a});
  // Only the field the page last saw, while it is still the focused one.
  if (!ranges.empty() && sentField && engine->field == sentField && onFlash) onFlash(sentField, ranges);
  if (auto id = body.string("id")) answer(*id, {{"ok", true}});
}

void QuickActionsController::pageState(bool visible, bool focus) {
  // What the page draws may have changed: a hit answer asked for before this no longer says
  // what lies under the mouse, and until the next one the mouse goes through.
  ++stateCount;
  panel->setIgnoresMouseEvents(true);
  // Only a shown page may take the keyboard: a hidden panel that is key would swallow typing.
  focus = focus && visible;
  if (visible != shown) {
    shown = visible;
    if (onPillUp) onPillUp(visible);
    if (visible) {
      panel->orderFrontRegardless();
    } else {
      panel->orderOut();
    }
    followField();
  }
  if (focus != focusCard) {
    focusCard = focus;
    panel->allowsKey = focus;
    if (focus) {
      // The application itself is not activated: the other application stays frontmost while
      // the card takes the keyboard.
      panel->makeKey();
    } else if (panel->isKeyWindow()) {
      panel->orderOut();
      if (shown) panel->orderFrontRegardless();
    }
  }
  // A pill or card drawn under a pointer that rests takes it at once: the question is asked
  // again about what the page shows now, without waiting for the mouse to move.
  hitTest();
}

void QuickActionsController::hitTest() {
  if (!shown || !loaded) return;
  CGPoint location = ak::Event::mouseLocation();
  CGRect frame = panel->frame();
  if (!frame.contains(location)) {
    panel->setIgnoresMouseEvents(true);
    return;
  }
  double x = location.x - frame.minX();
  double y = frame.maxY() - location.y;
  auto& web = webView->webView();
  if (!web) return;
  std::weak_ptr<QuickActionsController> weak = weak_from_this();
  web->evaluateJavaScript(
      "__native.hit(" + decimal(x) + ", " + decimal(y) + ")",
      [weak, asked = stateCount](std::optional<Value> result, std::optional<pf::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        // An answer about a page that has since hidden or drawn something
        // else would make the screen-sized panel catch the next clicks.
        if (!self->shown || !self->loaded || asked != self->stateCount) {
          self->panel->setIgnoresMouseEvents(true);
          return;
        }
        std::optional<bool> hit;
        if (!error && result) hit = result->asBool();
        self->panel->setIgnoresMouseEvents(!hit.value_or(false));
      });
}

wk::WKNavigationActionPolicy QuickActionsController::decidePolicyForNavigationAction(
    wk::WKWebView&, const wk::WKNavigationAction& action) {
  return extensionPagesOnly(action);
}

void QuickActionsController::webContentProcessDidTerminate(wk::WKWebView& web) {
  reportError("app_runtime", "quick_actions_ended", "crashed", {{"shown", shown}}, "", log);
  say("[quick-actions] the page's process ended; reloading");
  loaded = false;
  pageState(false, false);
  // The page says "loaded" again once it is back, which describes the field anew.
  web.reload();
}

}  // namespace tessaly
