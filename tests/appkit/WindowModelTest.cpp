// The window, panel, view, event and layer models that overlays, the app window and quick
// actions build on.
#include <gtest/gtest.h>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Cursor.h"
#include "platform/appkit/EventMonitor.h"
#include "platform/appkit/Panel.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Clock.h"

namespace {

namespace ak = platform::appkit;
namespace pf = platform::foundation;
using pf::CGRectMake;

// Drives windows, panels, views, layers, event monitors, the animator and the cursor through their
// calls, and reads the results back from the objects rather than from the screen. The view
// declared here is the probe: it appends a word for an event it handles to one list, so a test can
// check both which events arrived and their order, and it draws one fixed red shape for the
// drawing record. Events reach it through a window's sendEvent or the monitors' dispatch, which
// may hold them back. Monitors, transactions, the cursor record and the window list sit behind
// static calls, so tests that change such state reset or balance it.
class RecordingView : public ak::View {
 public:
  using View::View;
  std::vector<std::string> got;
  // Off at first, so a test can see a first press swallowed and then switch this on to let the
  // next one through.
  bool firstMouse = false;
  bool acceptsFirstMouse(const ak::Event*) override { return firstMouse; }
  void mouseDown(const ak::Event&) override { got.push_back("down"); }
  void mouseUp(const ak::Event&) override { got.push_back("up"); }
  void mouseEntered(const ak::Event&) override { got.push_back("entered"); }
  void mouseExited(const ak::Event&) override { got.push_back("exited"); }
  void mouseMoved(const ak::Event&) override { got.push_back("moved"); }
  void cursorUpdate(const ak::Event&) override { got.push_back("cursor"); }
  void keyDown(const ak::Event& e) override { got.push_back("key " + e.characters); }
  void draw(pf::CGRect, ak::GraphicsContext& c) override {
    c.setFillColor(ak::Color::sRGB(1, 0, 0));
    c.fill(ak::BezierPath::roundedRect(CGRectMake(1, 2, 3, 4), 1, 1));
  }
};

TEST(WindowModel, FramesOfTitledAndBorderlessWindows) {
  auto titled = ak::Window::make(CGRectMake(10, 20, 300, 200), ak::WindowStyle::titled);
  // The title bar adds 28 to the content height, 200 + 28 = 228. It lies above the content, so the
  // origin stays at (10, 20).
  EXPECT_EQ(titled->frame(), CGRectMake(10, 20, 300, 228));
  EXPECT_EQ(titled->contentRect(), CGRectMake(10, 20, 300, 200));
  auto plain = ak::Window::make(CGRectMake(10, 20, 300, 200), ak::WindowStyle::borderless);
  EXPECT_EQ(plain->frame(), CGRectMake(10, 20, 300, 200));
  // The 1 by 1 frame is a throwaway: setContentView stretches the view to the window's content
  // size, and setFrame does so again below.
  auto view = ak::View::make<RecordingView>(CGRectMake(0, 0, 1, 1));
  plain->setContentView(view);
  EXPECT_EQ(view->frame(), CGRectMake(0, 0, 300, 200));
  EXPECT_EQ(view->window(), plain);
  plain->setFrame(CGRectMake(0, 0, 50, 40), true);
  EXPECT_EQ(view->frame(), CGRectMake(0, 0, 50, 40));
  // Passing true to setFrame asks for a display. The count of one also shows that setting the
  // content view of a window not yet shown displayed nothing.
  EXPECT_EQ(view->displayCount(), 1);
  EXPECT_FALSE(plain->canBecomeKeyWindow());
  EXPECT_TRUE(titled->canBecomeKeyWindow());
}

TEST(WindowModel, OrderingKeyStateAndTheWindowList) {
  auto a = ak::Window::make(CGRectMake(0, 0, 10, 10), ak::WindowStyle::titled);
  auto b = ak::Panel::make(CGRectMake(0, 0, 10, 10), ak::WindowStyle::nonactivatingPanel);
  b->setFloatingPanel(true);
  EXPECT_EQ(b->level(), ak::WindowLevels::floating);
  a->makeKeyAndOrderFront();
  b->orderFrontRegardless();
  // Ordering the panel front afterwards does not take key state from the window that asked for it.
  EXPECT_TRUE(a->isKeyWindow());
  EXPECT_EQ(b->orderFrontRegardlessCount(), 1);
  auto ordered = ak::Window::orderedWindows();
  // A lower bound, because the list is shared and may hold windows besides these two.
  ASSERT_GE(ordered.size(), 2u);
  EXPECT_EQ(ordered[0], b);  // floating level above normal
  b->orderOut();
  EXPECT_FALSE(b->isVisible());
  bool closed = false;
  a->windowWillClose = [&] { closed = true; };
  // performClose asks this first; false vetoes the close, and the window stays visible.
  a->windowShouldClose = [] { return false; };
  a->performClose();
  EXPECT_TRUE(a->isVisible());
  // With no callback set nothing can veto, so the close goes through: windowWillClose runs, and
  // the window loses both visibility and key state.
  a->windowShouldClose = nullptr;
  a->performClose();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(a->isVisible());
  EXPECT_FALSE(a->isKeyWindow());
}

TEST(WindowModel, FirstClicksReachOnlyViewsThatAcceptThem) {
  auto panel = ak::Panel::make(CGRectMake(100, 100, 50, 50), ak::WindowStyle::nonactivatingPanel);
  auto view = ak::View::make<RecordingView>(CGRectMake(0, 0, 50, 50));
  panel->setContentView(view);
  panel->orderFront();
  // The point is in screen coordinates: (110, 110) in a panel at (100, 100) is (10, 10) in the
  // view. The view refuses first clicks here, so the press is counted by the panel and not passed
  // on.
  panel->sendEvent(ak::Event::mouse(ak::EventType::leftMouseDown, {110, 110}, panel));
  EXPECT_TRUE(view->got.empty());
  EXPECT_EQ(panel->swallowedFirstClicks(), 1);
  view->firstMouse = true;
  panel->sendEvent(ak::Event::mouse(ak::EventType::leftMouseDown, {110, 110}, panel));
  panel->sendEvent(ak::Event::mouse(ak::EventType::leftMouseUp, {110, 110}, panel));
  EXPECT_EQ(view->got, (std::vector<std::string>{"down", "up"}));
  panel->setIgnoresMouseEvents(true);
  panel->sendEvent(ak::Event::mouse(ak::EventType::leftMouseDown, {110, 110}, panel));
  // Still the two entries from before: a panel that ignores mouse events does not pass on a press
  // even to a view that accepts first clicks.
  EXPECT_EQ(view->got.size(), 2u);
}

TEST(WindowModel, TrackingAreasReportEnteringMovingAndLeaving) {
  auto panel = ak::Panel::make(CGRectMake(100, 100, 50, 50), ak::WindowStyle::borderless);
  auto view = ak::View::make<RecordingView>(CGRectMake(0, 0, 50, 50));
  panel->setContentView(view);
  panel->orderFront();
  using namespace ak::TrackingAreaOptions;
  // The rectangle can be empty because inVisibleRect makes the area follow the view's visible
  // part, here the whole 50 by 50.
  view->addTrackingArea(ak::TrackingArea::make(
      {}, mouseEnteredAndExited | mouseMoved | cursorUpdate | activeAlways | inVisibleRect, view));
  auto move = [&](double x, double y) {
    panel->sendEvent(ak::Event::mouse(ak::EventType::mouseMoved, {x, y}, panel));
  };
  // The panel covers 100 to 150 both ways. (90, 90) is outside and reports nothing, (110, 110)
  // gives "entered" and "cursor" but no "moved", (120, 120) gives "moved", and (160, 120) gives
  // "exited".
  move(90, 90);
  move(110, 110);
  move(120, 120);
  move(160, 120);
  EXPECT_EQ(view->got, (std::vector<std::string>{"entered", "cursor", "moved", "exited"}));
}

TEST(WindowModel, ViewsRecordWhatTheyDrawAndConvertPoints) {
  auto window = ak::Window::make(CGRectMake(0, 0, 100, 100), ak::WindowStyle::borderless);
  auto root = ak::View::make(CGRectMake(0, 0, 100, 100));
  auto child = ak::View::make<RecordingView>(CGRectMake(10, 20, 30, 40));
  root->addSubview(child);
  window->setContentView(root);
  window->orderFront();
  // Ordering the window front draws the views once, with no explicit display call.
  ASSERT_EQ(child->drawnShapes().size(), 1u);
  EXPECT_EQ(child->drawnShapes()[0].path.elements()[0].kind, ak::PathElement::Kind::roundedRect);
  EXPECT_EQ(child->drawnShapes()[0].color, ak::Color::sRGB(1, 0, 0));
  // The child's origin (10, 20) is subtracted on the way in, (15, 25) to (5, 5), and added on the
  // way out.
  EXPECT_EQ(child->convertFromWindow({15, 25}), (pf::CGPoint{5, 5}));
  EXPECT_EQ(child->convertToWindow({5, 5}), (pf::CGPoint{15, 25}));
  EXPECT_EQ(root->hitTest({15, 25}), child);
  EXPECT_EQ(root->hitTest({5, 5}), root);
  // The child keeps its frame, x 10 to 40 and y 20 to 60. The root now ends at 30 both ways, which
  // leaves 30 - 10 = 20 by 30 - 20 = 10 visible, in the child's own coordinates.
  root->setFrame(CGRectMake(0, 0, 30, 30));
  EXPECT_EQ(child->visibleRect(), CGRectMake(0, 0, 20, 10));
}

TEST(WindowModel, MonitorsSeeTheirEventsAndLocalOnesMayDropThem) {
  // Monitors are registered globally, so any left from elsewhere would see these events too.
  ak::EventMonitor::removeAll();
  int global = 0, local = 0;
  auto g = ak::EventMonitor::addGlobalMonitorForEvents(ak::eventMask(ak::EventType::scrollWheel),
                                                       [&](const ak::Event&) { ++global; });
  auto l = ak::EventMonitor::addLocalMonitorForEvents(ak::eventMask(ak::EventType::keyDown),
                                                      [&](const ak::Event& e) -> std::optional<ak::Event> {
                                                        ++local;
                                                        // Returning no event drops it: dispatch then gives
                                                        // false and the view never gets "x", while "a" is
                                                        // returned and goes on to the view.
                                                        if (e.characters == "x") return std::nullopt;
                                                        return e;
                                                      });
  ASSERT_TRUE(g && l);
  ak::EventMonitor::deliverGlobal(ak::Event::scroll({1, 1}, 0, 3, true));
  // Does not match the scroll-only mask, so the count stays at one.
  ak::EventMonitor::deliverGlobal(ak::Event::mouse(ak::EventType::mouseMoved, {1, 1}));
  EXPECT_EQ(global, 1);
  auto window = ak::Window::make(CGRectMake(0, 0, 10, 10), ak::WindowStyle::titled);
  auto view = ak::View::make<RecordingView>(CGRectMake(0, 0, 10, 10));
  window->setContentView(view);
  EXPECT_FALSE(ak::EventMonitor::dispatch(ak::Event::key(ak::EventType::keyDown, 7, "x", 0, window)));
  EXPECT_TRUE(ak::EventMonitor::dispatch(ak::Event::key(ak::EventType::keyDown, 0, "a", 0, window)));
  EXPECT_EQ(local, 2);
  EXPECT_EQ(view->got, (std::vector<std::string>{"key a"}));
  ak::EventMonitor::removeMonitor(*g);
  // Removing the same monitor twice is allowed and has no further effect.
  ak::EventMonitor::removeMonitor(*g);
  ak::EventMonitor::deliverGlobal(ak::Event::scroll({1, 1}, 0, 3, true));
  EXPECT_EQ(global, 1);
  ak::EventMonitor::setRefuse(true);
  // While refusal is on, registration returns an empty result, which callers have to check before
  // using the monitor.
  EXPECT_FALSE(ak::EventMonitor::addGlobalMonitorForEvents(ak::anyEventMask, [](const ak::Event&) {}));
  ak::EventMonitor::setRefuse(false);
  // The local monitor is still registered and refers to a counter on this stack frame, so it has
  // to go before the test returns.
  ak::EventMonitor::removeAll();
}

TEST(WindowModel, LayerChangesInsideADisabledTransactionAreNotAnimated) {
  auto layer = ak::ShapeLayer::make();
  layer->setPosition({1, 1});
  EXPECT_EQ(layer->animatedChanges(), 1);
  ak::Transaction::begin();
  ak::Transaction::setDisableActions(true);
  layer->setPosition({2, 2});
  // The inner transaction sets nothing itself and takes over the disabled actions of the outer
  // one, so the path change is not animated either.
  ak::Transaction::begin();
  layer->setPath(ak::BezierPath::rect(CGRectMake(0, 0, 1, 1)));
  ak::Transaction::commit();
  ak::Transaction::commit();
  EXPECT_EQ(layer->animatedChanges(), 1);
  // Two positions and one path: changes are counted whether or not they animate.
  EXPECT_EQ(layer->changeCount(), 3);
  auto parent = ak::Layer::make();
  int told = 0;
  parent->onChange = [&] { ++told; };
  parent->addSublayer(layer);
  layer->setOpacity(0.5);
  // Once for adding the sublayer and once for its opacity, which the child passes up to its
  // parent.
  EXPECT_EQ(told, 2);
  layer->setAnchorPoint({0, 0});
  layer->setBounds(CGRectMake(0, 0, 4, 4));
  // With the anchor at (0, 0) the position (2, 2) is the frame's origin; a centred anchor would
  // put it at (0, 0).
  EXPECT_EQ(layer->frame(), CGRectMake(2, 2, 4, 4));
}

TEST(WindowModel, AnimatorFadesOverTheGroupAndCompletesOnTheVirtualClock) {
  pf::ScopedVirtualClock clock;
  auto window = ak::Window::make(CGRectMake(0, 0, 10, 10), ak::WindowStyle::borderless);
  bool done = false;
  double start = ak::CACurrentMediaTime();
  ak::AnimationContext::runAnimationGroup(
      [&](ak::AnimationContext& c) {
        c.duration = 0.6;
        window->animator().setAlphaValue(0);
      },
      [&] { done = true; });
  // The model value jumps to its target at once; only the presentation value fades. Halfway, 0.3
  // of 0.6 seconds, it is 0.5.
  EXPECT_EQ(window->alphaValue(), 0);
  EXPECT_NEAR(window->presentationAlpha(start + 0.3), 0.5, 1e-9);
  // At 0.5 seconds the group is still running; the next step reaches 0.7, past the 0.6 duration,
  // and completion runs.
  clock->advance(0.5);
  EXPECT_FALSE(done);
  clock->advance(0.2);
  EXPECT_TRUE(done);
  window->animator().setAlphaValue(1);  // outside a group: at once, nothing recorded
  EXPECT_EQ(window->animations().size(), 1u);
  EXPECT_EQ(window->alphaValue(), 1);
}

TEST(WindowModel, CursorsRecordTheLastOneSet) {
  ak::Cursor::resetRecord();
  EXPECT_EQ(ak::Cursor::current(), ak::Cursor::arrow());
  ak::Cursor::iBeam()->set();
  ak::Cursor::arrow()->set();
  EXPECT_EQ(ak::Cursor::current(), ak::Cursor::arrow());
  // Counts calls to set, not changes of cursor, so ending on the arrow again still gives two.
  EXPECT_EQ(ak::Cursor::setCount(), 2);
}

}  // namespace
