/*
 * Shows a web page in a small floating panel and carries messages both ways between the page and
 * the panel's owner. Props go in through render(), which holds them until the page posts "loaded"
 * and from then on sends them as script calls. Of the page's messages, "loaded" and "size" are
 * used up here, and other actions go to `onAction`. Pointer positions also travel as script calls,
 * with `pointerInside` recording that the page must still be told when the pointer leaves. If the
 * page's process ends, the panel goes back to holding props until the reloaded page reports in.
 */
#include "overlays/OverlayPanel.h"

#include <cmath>

#include "extension-runtime/ExtensionPages.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "overlays/CursorInBackground.h"
#include "platform/appkit/Cursor.h"
#include "platform/foundation/Text.h"

namespace tessaly {

namespace ak = platform::appkit;
namespace pf = platform::foundation;
namespace wk = platform::webkit;

namespace {

// The page's message handler. It forwards to its panel without keeping it alive: the content
// controller keeps its handlers for as long as the web view lives.
class WeakOverlayHandler : public wk::WKScriptMessageHandler {
 public:
  explicit WeakOverlayHandler(std::weak_ptr<OverlayPanel> target) : target(std::move(target)) {}
  void didReceiveScriptMessage(wk::WKUserContentController&, const wk::WKScriptMessage& message) override {
    if (!fromExtensionPage(message)) return;
    if (auto panel = target.lock()) panel->received(message);
  }
  std::weak_ptr<OverlayPanel> target;
};

// Called without coordinates, the page's function learns that the pointer is gone. The && skips a
// page that has no such function, and the closing 0 gives the evaluation a plain result.
const char* const POINTER_LEFT = "__overlay.pointer && __overlay.pointer(); 0";

}  // namespace

std::shared_ptr<OverlayPanel> OverlayPanel::make(std::shared_ptr<RuntimeFiles> files, const Object& boot) {
  std::shared_ptr<OverlayPanel> self(new OverlayPanel());
  auto script = ExtensionRuntime::bootScript(boot);
  if (!script) return nullptr;

  auto configuration = std::make_shared<wk::WKWebViewConfiguration>();
  configuration->setURLSchemeHandler(std::move(files), "qiv-ext");
  auto content = std::make_shared<wk::WKUserContentController>();
  // Runs before the page's own scripts, in the main frame only.
  content->addUserScript({*script, wk::WKUserScriptInjectionTime::atDocumentStart, true});
  // The handler goes in before the web view is made: a web view takes the handlers its
  // content controller holds when it is built.
  content->addScriptMessageHandler(std::make_shared<WeakOverlayHandler>(self), "qiv");
  configuration->userContentController = content;

  // The same 26 by 26 that `size` starts with; the real measure comes with the page's "size"
  // message.
  self->webView = OverlayWebView::make(pf::CGRectMake(0, 0, 26, 26), configuration);
  if (!self->webView) return nullptr;
  self->webView->setDrawsBackground(false);

  self->panel = ak::Panel::make(pf::CGRectMake(0, 0, 26, 26), ak::WindowStyle::nonactivatingPanel,
                                ak::BackingStoreType::buffered, true);
  auto& p = *self->panel;
  p.setFloatingPanel(true);
  p.setLevel(ak::WindowLevels::floating);
  // Takes the keyboard only when a clicked view needs it, so that typing stays with the other
  // application's field.
  p.setBecomesKeyOnlyIfNeeded(true);
  // Panels hide by default while their application is inactive, which is the usual state here,
  // with another application in front.
  p.setHidesOnDeactivate(false);
  p.setOpaque(false);
  p.setBackgroundColor(ak::Color::clear());
  p.setHasShadow(false);
  p.setReleasedWhenClosed(false);
  p.setCollectionBehavior(ak::WindowCollection::canJoinAllSpaces | ak::WindowCollection::transient |
                          ak::WindowCollection::fullScreenAuxiliary);
  p.setContentView(self->webView);

  std::weak_ptr<OverlayPanel> weak = self;
  self->webView->onPointer = [weak](std::optional<CGPoint> point) {
    if (auto panel = weak.lock()) panel->pointer(point);
  };
  self->webView->webView()->setNavigationDelegate(self);
  allowCursorInBackground();
  // Loaded last, with the delegate already set, so that the first navigation goes through the
  // policy check too.
  self->webView->webView()->load({std::string(ExtensionRuntime::BASE_URL) + PAGE,
                                  wk::NSURLRequestCachePolicy::useProtocolCachePolicy, 60.0});
  return self;
}

void OverlayPanel::render(const Object& props) {
  if (!loaded) {
    pending = props;
    return;
  }
  send(props);
}

void OverlayPanel::send(const Object& props) {
  auto json = pf::serializeJSON(pf::Value(props));
  if (!json) return;
  // Set only once the props could be serialized, so a reloaded page is given props that can be
  // sent.
  drawn_ = props;
  evaluate("__overlay.render(" + *json + "); 0");
}

void OverlayPanel::evaluate(const std::string& script) {
  if (webView && webView->webView()) webView->webView()->evaluateJavaScript(script, nullptr);
}

void OverlayPanel::received(const wk::WKScriptMessage& message) {
  const Object* body = message.body.asObject();
  if (!body) return;
  auto kind = message.body.string("kind");
  auto action = message.body.string("action");
  if (kind != std::optional<std::string>("overlay") || !action) return;
  if (*action == "loaded") {
    loaded = true;
    if (pending) {
      // Emptied on use: a leftover would pass for a newer render than `drawn_` when the page's
      // process ends.
      Object props = std::move(*pending);
      pending.reset();
      send(props);
    }
    return;
  }
  if (*action == "size") {
    auto width = message.body.number("width");
    auto height = message.body.number("height");
    // Each reported measure gets 2 points more, and a missing one counts as 26: a width of 120
    // without a height gives 122 by 28.
    size = CGSize{width ? *width + 2 : 28, height ? *height + 2 : 28};
    // A hidden panel just keeps the new size; show() places it by that.
    if (panel->isVisible() && place) applyFrame();
    return;
  }
  if (!onAction) return;
  onAction(*action, message.body.string("id"));
}

wk::WKNavigationActionPolicy OverlayPanel::decidePolicyForNavigationAction(
    wk::WKWebView&, const wk::WKNavigationAction& action) {
  return extensionPagesOnly(action);
}

void OverlayPanel::webContentProcessDidTerminate(wk::WKWebView& view) {
  // From here until the new page posts "loaded", renders are held instead of being sent to an
  // empty page.
  loaded = false;
  pointerInside = false;
  // A render given since then is newer than what the page showed.
  if (!pending) pending = drawn_;
  view.reload();
}

// Callers check `place` first, as calling an empty std::function throws. `size` must be up to
// date, since the origin depends on it.
void OverlayPanel::applyFrame() { panel->setFrame(CGRect{place(size), size}, true); }

void OverlayPanel::pointer(std::optional<CGPoint> point) {
  if (!loaded) return;
  if (point && panel->isVisible() && panel->frame().contains(*point)) {
    pointerInside = true;
    ak::Cursor::arrow()->set();
    CGRect f = panel->frame();
    // The page counts from the panel's top left, y down. With a frame at (100, 200) that is 40
    // high, the pointer at (110, 230) becomes (10, 10).
    auto x = static_cast<std::int64_t>(std::round(point->x - f.minX()));
    auto y = static_cast<std::int64_t>(std::round(f.maxY() - point->y));
    evaluate("__overlay.pointer && __overlay.pointer(" + pf::formatInt(x) + ", " + pf::formatInt(y) + "); 0");
    return;
  }
  // Sent once, on the way out; moves elsewhere on the screen cost no script call.
  if (pointerInside) {
    pointerInside = false;
    evaluate(POINTER_LEFT);
  }
}

void OverlayPanel::show() {
  // Placed before it is ordered front, so that it does not appear at its former spot.
  if (place) applyFrame();
  if (!panel->isVisible()) panel->orderFrontRegardless();
}

void OverlayPanel::hide() {
  panel->orderOut();
  if (loaded && pointerInside) {
    pointerInside = false;
    evaluate(POINTER_LEFT);
  }
}

}  // namespace tessaly
