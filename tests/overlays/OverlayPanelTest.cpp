// Overlay panels and views: the overlay page protocol on recording web views, and the marks
// and flashes the views draw.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "extension-runtime/ExtensionRuntime.h"
#include "overlays/FlashView.h"
#include "overlays/OverlayPanel.h"
#include "overlays/UnderlineView.h"
#include "platform/appkit/Cursor.h"
#include "platform/webkit/RecordingWebView.h"

namespace {

namespace ak = platform::appkit;
namespace pf = platform::foundation;
namespace wk = platform::webkit;
using pf::CGRectMake;
using tessaly::OverlayPanel;

// Checks the web-view-backed panel and the two drawing views with no real browser or screen. Panel
// tests play both sides: they post messages as the page would, then read the scripts the panel
// evaluated in reply, along with its window frame and flags. Each panel made replaces the web view
// that the helpers talk to, so a test has to make a panel before posting and always addresses the
// newest one. The view tests at the end need no fixture and read back layers, paths and drawn
// shapes.
class OverlayPanelTest : public ::testing::Test {
 protected:
  std::shared_ptr<tessaly::RuntimeFiles> files() {
    auto root = std::filesystem::temp_directory_path();
    return std::make_shared<tessaly::RuntimeFiles>(root, root);
  }
  // On failure `web` keeps its earlier value, which is null in a fresh test, so call post() or
  // scripts() only after a panel was made.
  std::shared_ptr<OverlayPanel> make() {
    auto panel = OverlayPanel::make(files(), pf::Object{{"context", "overlay"}});
    if (panel) web = webkit.last();
    return panel;
  }
  void post(const pf::Object& body) { web->postMessage("qiv", pf::Value(body)); }
  std::vector<std::string> scripts() { return web->evaluatedScripts(); }

  wk::RecordingWebKit webkit;
  std::shared_ptr<wk::RecordingWebView> web;
};

TEST_F(OverlayPanelTest, CreationBuildsAHiddenNonActivatingPanelLoadingTheOverlayPage) {
  auto panel = make();
  ASSERT_TRUE(panel);
  const auto& p = *panel->panel;
  EXPECT_EQ(p.styleMask(), ak::WindowStyle::nonactivatingPanel);
  EXPECT_EQ(p.level(), 3);
  EXPECT_EQ(p.collectionBehavior(), 265u);
  EXPECT_TRUE(p.isFloatingPanel());
  EXPECT_TRUE(p.becomesKeyOnlyIfNeeded());
  EXPECT_FALSE(p.isOpaque());
  EXPECT_FALSE(p.hasShadow());
  EXPECT_FALSE(p.hidesOnDeactivate());
  EXPECT_FALSE(p.isReleasedWhenClosed());
  EXPECT_EQ(p.backgroundColor(), ak::Color::clear());
  EXPECT_FALSE(p.isVisible());
  // The panel starts at 26 x 26 and keeps that size until the page reports its own.
  EXPECT_EQ(p.frame(), CGRectMake(0, 0, 26, 26));
  EXPECT_EQ(p.contentView(), panel->webView);
  EXPECT_FALSE(panel->webView->drawsBackground());
  EXPECT_EQ(panel->size, (pf::CGSize{26, 26}));

  const auto& config = web->configuration();
  EXPECT_TRUE(config.urlSchemeHandler("qiv-ext"));
  ASSERT_EQ(config.userContentController->userScripts().size(), 1u);
  const auto& script = config.userContentController->userScripts()[0];
  // The expected source is built from the same boot object as in make(), so this checks that the
  // panel injects that script unaltered, not what the script says.
  EXPECT_EQ(script.source, *tessaly::ExtensionRuntime::bootScript(pf::Object{{"context", "overlay"}}));
  // Running at document start puts the boot data in place before any of the page's own scripts
  // look for it.
  EXPECT_EQ(script.injectionTime, wk::WKUserScriptInjectionTime::atDocumentStart);
  EXPECT_TRUE(script.forMainFrameOnly);
  EXPECT_TRUE(config.userContentController->handler("qiv"));
  ASSERT_EQ(web->loads().size(), 1u);
  EXPECT_EQ(web->loads()[0].url, "qiv-ext://extension/__runtime/overlay.html");
  EXPECT_EQ(web->loads()[0].cachePolicy, wk::NSURLRequestCachePolicy::useProtocolCachePolicy);
  EXPECT_EQ(web->loads()[0].timeoutInterval, 60.0);
}

TEST_F(OverlayPanelTest, ABootObjectThatCannotBeSerialisedGivesNoPanel) {
  // JSON has no form for NaN, so no boot script can be made and creation has to fail instead of
  // loading a page without one.
  pf::Object boot{{"bad", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_FALSE(OverlayPanel::make(files(), boot));
  // The second way to fail: the boot object is good, but no web view can be had.
  webkit.refuse = true;
  EXPECT_FALSE(make());
}

TEST_F(OverlayPanelTest, RendersBeforeLoadingAreHeldAndOnlyTheLastIsSent) {
  auto panel = make();
  panel->render({{"view", "badge"}, {"n", 1}});
  panel->render({{"view", "badge"}, {"n", 2}});
  panel->render({{"view", "badge"}, {"n", 3}});
  EXPECT_TRUE(scripts().empty());
  // The page's "loaded" message releases what is held. Each render replaced the one before, so
  // only n = 3 goes out, with its keys in sorted order and not as written above.
  post({{"kind", "overlay"}, {"action", "loaded"}});
  EXPECT_TRUE(panel->loaded);
  EXPECT_FALSE(panel->pending);
  EXPECT_EQ(scripts(), (std::vector<std::string>{"__overlay.render({\"n\":3,\"view\":\"badge\"}); 0"}));
  panel->render({{"view", "list"}});
  EXPECT_EQ(scripts().back(), "__overlay.render({\"view\":\"list\"}); 0");
  // Props that cannot be serialised send nothing.
  panel->render({{"x", std::numeric_limits<double>::infinity()}});
  // Still two scripts, the held render and the list: infinity has no JSON form either, and the
  // failed render neither sends a broken script nor repeats an old one.
  EXPECT_EQ(scripts().size(), 2u);
}

TEST_F(OverlayPanelTest, OnlyTheOverlayPageRunsAndIsHeard) {
  auto panel = make();
  int actions = 0;
  panel->onAction = [&](const std::string&, const std::optional<std::string>&) { ++actions; };
  EXPECT_EQ(web->url(), "qiv-ext://extension/__runtime/overlay.html");
  EXPECT_EQ(web->navigate("http://127.0.0.1:9/evil"), wk::WKNavigationActionPolicy::cancel);
  // A matching address is not enough: the panel's own URL is refused too when the last argument is
  // true.
  EXPECT_EQ(web->navigate("qiv-ext://extension/__runtime/overlay.html", wk::WKNavigationType::other, true),
            wk::WKNavigationActionPolicy::cancel);
  EXPECT_EQ(web->url(), "qiv-ext://extension/__runtime/overlay.html");
  // Handler name and bodies are well formed here, so only the sender's address can be the reason
  // these two are dropped.
  web->postMessageFrom("http://127.0.0.1:9/evil", "qiv",
                       pf::Object{{"kind", "overlay"}, {"action", "loaded"}});
  web->postMessageFrom("http://127.0.0.1:9/evil", "qiv",
                       pf::Object{{"kind", "overlay"}, {"action", "apply"}});
  EXPECT_FALSE(panel->loaded);
  EXPECT_EQ(actions, 0);
  // The same message from the panel's own page gets through, which shows the callback was
  // connected all along. Actions do not wait for "loaded".
  post({{"kind", "overlay"}, {"action", "apply"}});
  EXPECT_EQ(actions, 1);
}

TEST_F(OverlayPanelTest, TheEndOfTheProcessReloadsThePageWhichDrawsTheLastPropsAgain) {
  auto panel = make();
  post({{"kind", "overlay"}, {"action", "loaded"}});
  panel->render({{"view", "badge"}, {"n", 1}});
  panel->render({{"view", "badge"}, {"n", 2}});
  // Clears the scripts already recorded, so that what is read below was sent after the reload.
  web->clearRecord();
  web->terminateWebContentProcess();
  EXPECT_EQ(web->reloadCount(), 1);
  // Dropping back to not loaded makes later renders wait for the new page; sent at once, they
  // would go to a page not yet ready to draw them.
  EXPECT_FALSE(panel->loaded);
  post({{"kind", "overlay"}, {"action", "loaded"}});
  EXPECT_EQ(scripts(), (std::vector<std::string>{"__overlay.render({\"n\":2,\"view\":\"badge\"}); 0"}));

  // A render made while the page was gone wins over what it showed before.
  web->clearRecord();
  web->terminateWebContentProcess();
  panel->render({{"view", "list"}});
  post({{"kind", "overlay"}, {"action", "loaded"}});
  EXPECT_EQ(scripts(), (std::vector<std::string>{"__overlay.render({\"view\":\"list\"}); 0"}));

  // A panel that never drew anything draws nothing after a reload.
  auto fresh = make();
  // `web` now belongs to `fresh`, so this ends the new panel's page and leaves the first panel
  // alone.
  web->terminateWebContentProcess();
  post({{"kind", "overlay"}, {"action", "loaded"}});
  EXPECT_TRUE(scripts().empty());
}

TEST_F(OverlayPanelTest, SizeMessages) {
  struct Case {
    pf::Object body;
    pf::CGSize size;
  };
  // Each side becomes the reported number plus 2. A side that is missing or not a number counts as
  // 26, so the string "100" gives 28. The last case leaves the panel at 28 x 28, which the placing
  // checks below start from.
  const Case cases[] = {
      {{{"width", 100}, {"height", 20}}, {102, 22}},
      {{{"height", 20}}, {28, 22}},
      {{{"width", "100"}, {"height", 20.5}}, {28, 22.5}},
      {{}, {28, 28}},
  };
  auto panel = make();
  for (const auto& c : cases) {
    pf::Object body = c.body;
    body["kind"] = "overlay";
    body["action"] = "size";
    post(body);
    EXPECT_EQ(panel->size, c.size);
    EXPECT_EQ(panel->panel->frame(), CGRectMake(0, 0, 26, 26));  // hidden: only the size changes
  }
  // Placement is asked for with the current size, and this one holds the right edge at x = 100:
  // width 28 puts the origin at 72, width 42 at 58.
  panel->place = [](pf::CGSize s) { return pf::CGPoint{100 - s.width, 50}; };
  panel->show();
  EXPECT_EQ(panel->panel->frame(), CGRectMake(72, 50, 28, 28));
  EXPECT_TRUE(panel->panel->isVisible());
  EXPECT_EQ(panel->panel->orderFrontRegardlessCount(), 1);
  // Once the panel is visible, a size message places it again straight away, without another
  // show().
  post({{"kind", "overlay"}, {"action", "size"}, {"width", 40}, {"height", 10}});
  EXPECT_EQ(panel->panel->frame(), CGRectMake(58, 50, 42, 12));
  panel->show();  // already visible: placed again, not ordered again
  EXPECT_EQ(panel->panel->orderFrontRegardlessCount(), 1);
}

TEST_F(OverlayPanelTest, ActionsReachTheOwnerAndMalformedMessagesAreIgnored) {
  auto panel = make();
  std::vector<std::pair<std::string, std::optional<std::string>>> got;
  panel->onAction = [&](const std::string& a, const std::optional<std::string>& id) {
    got.push_back({a, id});
  };
  // An id that is not a string is dropped but its action still goes through, so the owner must be
  // ready for an action without an id.
  post({{"kind", "overlay"}, {"action", "apply"}, {"id", 5}});
  post({{"kind", "overlay"}, {"action", "dismiss"}, {"id", "s1"}});
  // From here on nothing reaches the owner: another kind, an action that is not a string, no kind
  // at all, and a body that is not an object.
  post({{"kind", "content"}, {"action", "apply"}, {"id", "s2"}});
  post({{"kind", "overlay"}, {"action", 3}});
  post({{"action", "apply"}});
  web->postMessage("qiv", pf::Value("overlay"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::optional<std::string>>{"apply", std::nullopt}));
  EXPECT_EQ(got[1], (std::pair<std::string, std::optional<std::string>>{"dismiss", "s1"}));
}

TEST_F(OverlayPanelTest, PointerReportsInPageCoordinatesAndEachExitOnce) {
  auto panel = make();
  panel->place = [](pf::CGSize) { return pf::CGPoint{100, 200}; };
  panel->show();  // frame (100, 200, 26, 26)
  panel->pointer(pf::CGPoint{110, 210});
  EXPECT_TRUE(scripts().empty());  // not loaded yet
  post({{"kind", "overlay"}, {"action", "loaded"}});
  struct Case {
    std::optional<pf::CGPoint> point;
    std::string sent;  // empty: nothing sent
  };
  // The cases run in order, since an exit is sent only if the pointer was inside before. Page y
  // runs down from the frame's top at 226, and both coordinates are rounded: (112.5, 213.5) is
  // 12.5 in and 12.5 down, sent as 13, 13. The left and bottom edges count as inside, and rounding
  // can give 26, the full width.
  const Case cases[] = {
      {pf::CGPoint{100, 225.6}, "__overlay.pointer && __overlay.pointer(0, 0); 0"},
      {pf::CGPoint{112.5, 213.5}, "__overlay.pointer && __overlay.pointer(13, 13); 0"},
      {pf::CGPoint{100, 226}, "__overlay.pointer && __overlay.pointer(); 0"},  // the top edge is outside
      {std::nullopt, ""},
      {pf::CGPoint{125.9, 200}, "__overlay.pointer && __overlay.pointer(26, 26); 0"},
      {std::nullopt, "__overlay.pointer && __overlay.pointer(); 0"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::size_t before = scripts().size();
    panel->pointer(c.point);
    if (c.sent.empty()) {
      EXPECT_EQ(scripts().size(), before);
    } else {
      ASSERT_EQ(scripts().size(), before + 1);
      EXPECT_EQ(scripts().back(), c.sent);
    }
  }
  panel->hide();  // the exit was already reported
  EXPECT_EQ(scripts().size(), 5u);
  panel->show();
  panel->pointer(pf::CGPoint{110, 210});
  EXPECT_TRUE(panel->pointerInside);
  EXPECT_EQ(ak::Cursor::current(), ak::Cursor::arrow());
  // Hiding with the pointer inside has to report the exit itself, as no later pointer move over
  // the panel would; otherwise the page would keep its hover state.
  panel->hide();
  EXPECT_FALSE(panel->pointerInside);
  EXPECT_EQ(scripts().back(), "__overlay.pointer && __overlay.pointer(); 0");
  EXPECT_FALSE(panel->panel->isVisible());
}

TEST_F(OverlayPanelTest, TheWebViewTracksThePointerAndKeepsTheArrow) {
  auto panel = make();
  auto view = panel->webView;
  EXPECT_TRUE(view->acceptsFirstMouse(nullptr));
  ASSERT_TRUE(view->hoverArea);
  EXPECT_EQ(view->hoverArea->options, 0x287u);
  EXPECT_EQ(view->trackingAreas().size(), 1u);
  // AppKit calls this whenever the view's geometry changes, so adding an area without removing the
  // old one would pile them up and repeat every report.
  view->updateTrackingAreas();
  EXPECT_EQ(view->trackingAreas().size(), 1u);  // the old area was replaced

  std::vector<std::optional<pf::CGPoint>> seen;
  // This takes the place of the panel's own handler, so the moves below are seen here and not
  // turned into page scripts.
  view->onPointer = [&](std::optional<pf::CGPoint> p) { seen.push_back(p); };
  panel->place = [](pf::CGSize) { return pf::CGPoint{100, 200}; };
  panel->show();
  auto move = [&](pf::CGPoint p) {
    ak::Event::setMouseLocation(p);
    panel->panel->sendEvent(ak::Event::mouse(ak::EventType::mouseMoved, p, panel->panel));
  };
  // Starting from another cursor makes the arrow check below prove that the move set it.
  ak::Cursor::iBeam()->set();
  move({110, 210});
  EXPECT_EQ(ak::Cursor::current(), ak::Cursor::arrow());
  move({111, 211});
  move({300, 300});
  // Only the first and the last two reports are fixed, so a move may be reported more than once.
  // The point (300, 300) lies outside the 26 pt frame and comes through as no point.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), (pf::CGPoint{110, 210}));
  EXPECT_EQ(seen[seen.size() - 2], (pf::CGPoint{111, 211}));
  EXPECT_EQ(seen.back(), std::nullopt);
}

TEST_F(OverlayPanelTest, CallbacksHoldThePanelWeakly) {
  std::weak_ptr<OverlayPanel> weak;
  std::shared_ptr<tessaly::OverlayWebView> view;
  {
    auto panel = make();
    weak = panel;
    // The view and `web` outlive the panel on purpose, so their callbacks can still be called once
    // it is gone.
    view = panel->webView;
    panel->onAction = [](const std::string&, const std::optional<std::string>&) { FAIL(); };
  }
  // A callback holding the panel strongly would form a cycle through the web view and keep it
  // alive here.
  EXPECT_TRUE(weak.expired());
  post({{"kind", "overlay"}, {"action", "apply"}, {"id", "s"}});
  view->onPointer(pf::CGPoint{1, 1});
}

TEST(UnderlineViewTest, RebuildingMarksMakesOnePathOfTintsAndOneOfBars) {
  auto view = tessaly::UnderlineView::make(CGRectMake(0, 0, 200, 100));
  EXPECT_TRUE(view->wantsLayer());
  EXPECT_TRUE(view->layer()->masksToBounds());
  EXPECT_FALSE(view->isFlipped());
  // With the anchor at the origin, the layer's position is exactly the offset of the marks. Its
  // bounds are only 1 x 1, so it must not clip; the view's own layer does that.
  EXPECT_EQ(view->marks->anchorPoint(), (pf::CGPoint{0, 0}));
  EXPECT_EQ(view->marks->bounds(), CGRectMake(0, 0, 1, 1));
  EXPECT_FALSE(view->marks->masksToBounds());
  ASSERT_EQ(view->marks->sublayers().size(), 2u);
  EXPECT_EQ(view->marks->sublayers()[0], view->tints);
  EXPECT_EQ(view->marks->sublayers()[1], view->bars);
  EXPECT_EQ(view->tints->fillColor(), view->red.withAlphaComponent(0.14));
  EXPECT_EQ(view->bars->fillColor(), view->red);

  // Layers animate property changes by default. These counts are compared again after the updates
  // to show that marks jump into place instead of sliding.
  int tintsAnimated = view->tints->animatedChanges();
  int marksAnimated = view->marks->animatedChanges();
  view->setLines({CGRectMake(10, 20, 3, 10), CGRectMake(50, 5, 40, 12)});
  const auto& tints = view->tints->path().elements();
  ASSERT_EQ(tints.size(), 2u);
  EXPECT_EQ(tints[0].kind, ak::PathElement::Kind::roundedRect);
  // The corner radius is 2, but at most half the box's width: the 3 pt box gets 1.5 and the 40 pt
  // one keeps 2.
  EXPECT_EQ(tints[0].cornerWidth, 1.5);
  EXPECT_EQ(tints[0].cornerHeight, 2);
  EXPECT_EQ(tints[1].cornerWidth, 2);
  const auto& bars = view->bars->path().elements();
  ASSERT_EQ(bars.size(), 2u);
  // A bar is the lowest 2 pt of its box; since the view is not flipped, it shares the box's
  // origin.
  EXPECT_EQ(bars[0].rect, CGRectMake(10, 20, 3, 2));
  EXPECT_EQ(bars[1].rect, CGRectMake(50, 5, 40, 2));
  EXPECT_EQ(view->tints->animatedChanges(), tintsAnimated);

  // Moves add up, 7.5 + 1 = 8.5 in y, and shift the layer without rebuilding its paths.
  view->moveMarks({0, 7.5});
  view->moveMarks({1, 1});
  EXPECT_EQ(view->offset, (pf::CGPoint{1, 8.5}));
  EXPECT_EQ(view->marks->position(), (pf::CGPoint{1, 8.5}));
  EXPECT_EQ(view->bars->path().elements().size(), 2u);

  // New lines come in fresh view coordinates, so the offset built up by moves has to return to
  // zero, even when the list is empty.
  view->setLines({});
  EXPECT_TRUE(view->tints->path().isEmpty());
  EXPECT_TRUE(view->bars->path().isEmpty());
  EXPECT_EQ(view->marks->position(), (pf::CGPoint{0, 0}));
  EXPECT_EQ(view->offset, (pf::CGPoint{0, 0}));
  EXPECT_EQ(view->marks->animatedChanges(), marksAnimated);
}

TEST(FlashViewTest, DrawsGreenRoundedBoxesAndNothingElse) {
  tessaly::FlashView view(CGRectMake(0, 0, 100, 40));
  view.display();
  EXPECT_TRUE(view.drawnShapes().empty());
  view.boxes = {CGRectMake(2, 2, 10, 14), CGRectMake(60, 2, 30, 14)};
  view.display();
  ASSERT_EQ(view.drawnShapes().size(), 2u);
  for (const auto& shape : view.drawnShapes()) {
    EXPECT_EQ(shape.kind, ak::DrawnShape::Kind::fill);
    EXPECT_EQ(shape.color, ak::Color::sRGB(0, 200.0 / 255, 83.0 / 255, 0.28));
    EXPECT_EQ(shape.path.elements()[0].cornerWidth, 3);
    EXPECT_EQ(shape.path.elements()[0].cornerHeight, 3);
  }
  EXPECT_EQ(view.drawnShapes()[1].path.elements()[0].rect, CGRectMake(60, 2, 30, 14));
}

}  // namespace
