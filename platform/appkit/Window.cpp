#include "platform/appkit/Window.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Panel.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/WindowBackend.h"
#include "platform/foundation/Clock.h"

namespace platform::appkit {

namespace pf = platform::foundation;

namespace {

constexpr double kTitleBarHeight = 28;

std::vector<std::weak_ptr<Window>>& registry() {
  static std::vector<std::weak_ptr<Window>> list;
  return list;
}

// Windows on screen, front first.
std::vector<std::weak_ptr<Window>>& screenOrder() {
  static std::vector<std::weak_ptr<Window>> list;
  return list;
}

std::weak_ptr<Window>& keyWindowRef() {
  static std::weak_ptr<Window> key;
  return key;
}

void prune(std::vector<std::weak_ptr<Window>>& list) {
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
}

void removeFrom(std::vector<std::weak_ptr<Window>>& list, const Window* window) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [window](const auto& w) {
                              auto s = w.lock();
                              return !s || s.get() == window;
                            }),
             list.end());
}

template <typename F>
void forEachView(const std::shared_ptr<View>& view, const F& f) {
  if (!view) return;
  f(view);
  for (const auto& sub : view->subviews()) forEachView(sub, f);
}

bool isMouseMove(EventType t) {
  return t == EventType::mouseMoved || t == EventType::leftMouseDragged ||
         t == EventType::rightMouseDragged || t == EventType::otherMouseDragged ||
         t == EventType::mouseEntered || t == EventType::mouseExited;
}

}  // namespace

std::shared_ptr<Window> Window::make(pf::CGRect contentRect, StyleMask styleMask, BackingStoreType backing,
                                     bool defer) {
  std::shared_ptr<Window> window(new Window(contentRect, styleMask, backing, defer));
  prune(registry());
  registry().push_back(window);
  return window;
}

std::shared_ptr<Panel> Panel::make(pf::CGRect contentRect, StyleMask styleMask, BackingStoreType backing,
                                   bool defer) {
  std::shared_ptr<Panel> panel(new Panel(contentRect, styleMask, backing, defer));
  prune(registry());
  registry().push_back(panel);
  return panel;
}

Window::Window(pf::CGRect contentRect, StyleMask styleMask, BackingStoreType backing, bool defer)
    : styleMask_(styleMask), backing_(backing), deferred_(defer) {
  frame_ = frameRectForContent(contentRect);
}

Window::~Window() {
  backend_.reset();
  removeFrom(screenOrder(), this);
  if (auto key = keyWindowRef().lock(); !key || key.get() == this) keyWindowRef().reset();
}

double Window::titleBarHeight() const {
  bool titled = (styleMask_ & WindowStyle::titled) != 0;
  bool fullSize = (styleMask_ & WindowStyle::fullSizeContentView) != 0;
  return titled && !fullSize ? kTitleBarHeight : 0;
}

pf::CGRect Window::contentRectForFrame(pf::CGRect frame) const {
  double bar = titleBarHeight();
  return pf::CGRectMake(frame.origin.x, frame.origin.y, frame.size.width,
                        std::max(0.0, frame.size.height - bar));
}

pf::CGRect Window::frameRectForContent(pf::CGRect content) const {
  return pf::CGRectMake(content.origin.x, content.origin.y, content.size.width,
                        content.size.height + titleBarHeight());
}

pf::CGRect Window::contentRect() const { return contentRectForFrame(frame_); }

void Window::setFrame(pf::CGRect frame, bool display) {
  bool moved = frame.origin != frame_.origin;
  bool resized = frame.size != frame_.size;
  frame_ = frame;
  if (contentView_ && resized) {
    pf::CGRect content = contentRect();
    contentView_->setFrame(pf::CGRectMake(0, 0, content.size.width, content.size.height));
  }
  if (display) this->display();
  syncBackend();
  if (moved && windowDidMove) windowDidMove();
  if (resized && windowDidResize) windowDidResize();
}

void Window::setFrameOrigin(pf::CGPoint origin) { setFrame({origin, frame_.size}, false); }

void Window::setContentSize(pf::CGSize size) {
  pf::CGRect f = frameRectForContent({frame_.origin, size});
  // Keep the top edge where it is, as the platform does.
  f.origin.y = frame_.maxY() - f.size.height;
  setFrame(f, true);
}

void Window::center() {
  auto screens = Screen::screens();
  if (screens.empty()) return;
  pf::CGRect v = screens.front().visibleFrame;
  double x = v.minX() + (v.width() - frame_.size.width) / 2;
  // A little above the middle: a third of the free space above, two thirds below.
  double y = v.minY() + (v.height() - frame_.size.height) * 2 / 3;
  setFrameOrigin({std::round(x), std::round(y)});
}

void Window::setStyleMask(StyleMask mask) {
  pf::CGRect content = contentRect();
  styleMask_ = mask;
  frame_ = frameRectForContent(content);
  syncBackend();
}

void Window::setLevel(WindowLevel level) {
  level_ = level;
  syncBackend();
}

void Window::setOpaque(bool opaque) {
  opaque_ = opaque;
  syncBackend();
}

void Window::setBackgroundColor(Color color) {
  backgroundColor_ = color;
  contentChanged();
}

void Window::setHasShadow(bool shadow) {
  hasShadow_ = shadow;
  syncBackend();
}

void Window::setAlphaValue(double alpha) {
  alpha_ = std::clamp(alpha, 0.0, 1.0);
  syncBackend();
}

void Window::setIgnoresMouseEvents(bool ignores) {
  ignoresMouseEvents_ = ignores;
  syncBackend();
}

void Window::setCollectionBehavior(CollectionBehavior behavior) {
  collectionBehavior_ = behavior;
  syncBackend();
}

void Window::setTitle(std::string title) {
  title_ = std::move(title);
  syncBackend();
}

double Window::presentationAlpha(double now) const {
  for (auto it = animations_.rbegin(); it != animations_.rend(); ++it) {
    if (it->property != WindowAnimation::Property::alphaValue) continue;
    if (it->duration <= 0 || now >= it->start + it->duration) return alpha_;
    if (now <= it->start) return it->fromAlpha;
    double t = (now - it->start) / it->duration;
    return it->fromAlpha + (it->toAlpha - it->fromAlpha) * t;
  }
  return alpha_;
}

void Window::setContentView(std::shared_ptr<View> view) {
  if (contentView_ == view) return;
  if (contentView_) contentView_->setWindow(nullptr);
  contentView_ = std::move(view);
  if (contentView_) {
    contentView_->removeFromSuperview();
    pf::CGRect content = contentRect();
    contentView_->setFrame(pf::CGRectMake(0, 0, content.size.width, content.size.height));
    contentView_->setWindow(shared_from_this());
  }
  inside_.clear();
  if (backend_) backend_->contentChanged();
  contentChanged();
}

void Window::display() {
  forEachView(contentView_, [](const std::shared_ptr<View>& v) { v->display(); });
  ++displayCount_;
  if (backend_) backend_->redraw();
}

void Window::contentChanged() {
  if (backend_) backend_->redraw();
}

void Window::orderFront() {
  ++orderFrontCount_;
  removeFrom(screenOrder(), this);
  screenOrder().insert(screenOrder().begin(), weak_from_this());
  bool wasVisible = visible_;
  visible_ = true;
  if (!wasVisible) {
    forEachView(contentView_, [](const std::shared_ptr<View>& v) {
      if (v->needsDisplay()) v->display();
    });
  }
  syncBackend();
}

void Window::orderFrontRegardless() {
  ++orderFrontRegardlessCount_;
  orderFront();
}

void Window::makeKeyAndOrderFront() {
  orderFront();
  makeKey();
}

void Window::orderOut() {
  ++orderOutCount_;
  visible_ = false;
  removeFrom(screenOrder(), this);
  if (auto key = keyWindowRef().lock(); key && key.get() == this) {
    keyWindowRef().reset();
    // The keyboard goes back before the window is hidden, so that it never falls to nobody.
    if (backend_) backend_->keyChanged();
    if (windowDidResignKey) windowDidResignKey();
  }
  inside_.clear();
  syncBackend();
}

void Window::performClose() {
  if (windowShouldClose && !windowShouldClose()) return;
  close();
}

void Window::close() {
  if (windowWillClose) windowWillClose();
  orderOut();
}

bool Window::isKeyWindow() const {
  auto key = keyWindowRef().lock();
  return key && key.get() == this;
}

void Window::makeKey() {
  if (!canBecomeKeyWindow() || isKeyWindow()) return;
  auto old = keyWindowRef().lock();
  keyWindowRef() = weak_from_this();
  if (old && old->backend_) old->backend_->keyChanged();
  if (backend_) backend_->keyChanged();
  if (old && old->windowDidResignKey) old->windowDidResignKey();
  if (windowDidBecomeKey) windowDidBecomeKey();
}

bool Window::canBecomeKeyWindow() const {
  return (styleMask_ & (WindowStyle::titled | WindowStyle::resizable)) != 0;
}

bool Window::canBecomeMainWindow() const { return canBecomeKeyWindow(); }

std::shared_ptr<Window> Window::keyWindow() { return keyWindowRef().lock(); }

std::vector<std::shared_ptr<Window>> Window::windows() {
  prune(registry());
  std::vector<std::shared_ptr<Window>> out;
  for (auto& w : registry())
    if (auto s = w.lock()) out.push_back(s);
  return out;
}

std::vector<std::shared_ptr<Window>> Window::orderedWindows() {
  prune(screenOrder());
  std::vector<std::shared_ptr<Window>> out;
  for (auto& w : screenOrder())
    if (auto s = w.lock()) out.push_back(s);
  // Higher levels lie above lower ones; within a level the last ordered in is in front.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->level() > b->level(); });
  return out;
}

void Window::Animator::setAlphaValue(double alpha) {
  auto* group = AnimationContext::current();
  if (group && group->duration > 0) {
    WindowAnimation a;
    a.property = WindowAnimation::Property::alphaValue;
    a.fromAlpha = window_.presentationAlpha(CACurrentMediaTime());
    a.toAlpha = std::clamp(alpha, 0.0, 1.0);
    a.start = CACurrentMediaTime();
    a.duration = group->duration;
    window_.animations_.push_back(a);
  }
  window_.setAlphaValue(alpha);
}

void Window::Animator::setFrame(pf::CGRect frame, bool display) {
  auto* group = AnimationContext::current();
  if (group && group->duration > 0) {
    WindowAnimation a;
    a.property = WindowAnimation::Property::frame;
    a.fromFrame = window_.frame();
    a.toFrame = frame;
    a.start = CACurrentMediaTime();
    a.duration = group->duration;
    window_.animations_.push_back(a);
  }
  window_.setFrame(frame, display);
}

void Window::invalidateTrackingAreas() {
  // Areas are looked up afresh at every event; forget areas that no longer exist.
  inside_.erase(std::remove_if(inside_.begin(), inside_.end(), [](const auto& a) { return a.expired(); }),
                inside_.end());
}

void Window::updateTracking(const Event& event) {
  struct Hit {
    std::shared_ptr<TrackingArea> area;
    std::shared_ptr<View> view;
    bool inside;
  };
  std::vector<Hit> hits;
  bool pointerGone = event.type == EventType::mouseExited && !event.trackingArea;
  forEachView(contentView_, [&](const std::shared_ptr<View>& v) {
    bool shown = true;
    for (auto up = v; up; up = up->superview())
      if (up->isHidden()) shown = false;
    for (const auto& area : v->trackingAreas()) {
      pf::CGRect r = (area->options & TrackingAreaOptions::inVisibleRect) ? v->visibleRect() : area->rect;
      pf::CGPoint p = v->convertFromWindow(event.locationInWindow);
      bool inside = shown && !pointerGone && r.contains(p);
      hits.push_back({area, v, inside});
    }
  });
  auto wasInside = [&](const std::shared_ptr<TrackingArea>& a) {
    return std::any_of(inside_.begin(), inside_.end(), [&](const auto& w) { return w.lock() == a; });
  };
  std::vector<std::weak_ptr<TrackingArea>> now;
  for (auto& h : hits) {
    bool before = wasInside(h.area);
    auto owner = h.area->owner.lock();
    if (!owner) owner = h.view;
    Event e = event;
    e.trackingArea = h.area;
    if (h.inside) now.push_back(h.area);
    if (h.inside && !before) {
      if (h.area->options & TrackingAreaOptions::mouseEnteredAndExited) {
        e.type = EventType::mouseEntered;
        owner->mouseEntered(e);
      }
      if (h.area->options & TrackingAreaOptions::cursorUpdate) {
        e.type = EventType::cursorUpdate;
        owner->cursorUpdate(e);
      }
    } else if (!h.inside && before) {
      if (h.area->options & TrackingAreaOptions::mouseEnteredAndExited) {
        e.type = EventType::mouseExited;
        owner->mouseExited(e);
      }
    } else if (h.inside && (h.area->options & TrackingAreaOptions::mouseMoved) &&
               (event.type == EventType::mouseMoved || event.type == EventType::leftMouseDragged)) {
      e.type = event.type;
      owner->mouseMoved(e);
    }
  }
  inside_ = std::move(now);
}

void Window::sendEvent(const Event& event) {
  if (isMouseMove(event.type)) {
    if (!ignoresMouseEvents_) updateTracking(event);
    return;
  }
  switch (event.type) {
    case EventType::leftMouseDown:
    case EventType::rightMouseDown:
    case EventType::otherMouseDown: {
      if (ignoresMouseEvents_ || !contentView_) return;
      auto target = contentView_->hitTest(event.locationInWindow);
      if (!target) return;
      if (!isKeyWindow() && !target->acceptsFirstMouse(&event)) {
        ++swallowedFirstClicks_;
        makeKey();
        return;
      }
      if (becomesKeyOnClick()) makeKey();
      mouseDownView_ = target;
      if (event.type == EventType::rightMouseDown)
        target->rightMouseDown(event);
      else
        target->mouseDown(event);
      return;
    }
    case EventType::leftMouseUp:
    case EventType::rightMouseUp:
    case EventType::otherMouseUp: {
      if (ignoresMouseEvents_) return;
      auto target = mouseDownView_.lock();
      mouseDownView_.reset();
      if (!target) return;
      if (event.type == EventType::rightMouseUp)
        target->rightMouseUp(event);
      else
        target->mouseUp(event);
      return;
    }
    case EventType::scrollWheel: {
      if (ignoresMouseEvents_ || !contentView_) return;
      if (auto target = contentView_->hitTest(event.locationInWindow)) target->scrollWheel(event);
      return;
    }
    case EventType::keyDown:
    case EventType::keyUp: {
      auto target = firstResponder();
      if (!target) return;
      if (event.type == EventType::keyDown)
        target->keyDown(event);
      else
        target->keyUp(event);
      return;
    }
    default:
      return;
  }
}

bool Window::becomesKeyOnClick() const {
  if (auto* panel = dynamic_cast<const Panel*>(this)) return !panel->becomesKeyOnlyIfNeeded();
  return true;
}

std::shared_ptr<View> Window::firstResponder() const {
  if (auto v = firstResponder_.lock(); v && v->window().get() == this) return v;
  return contentView_;
}

bool Window::makeFirstResponder(const std::shared_ptr<View>& view) {
  if (view && view->window().get() != this) return false;
  firstResponder_ = view;
  return true;
}

void Window::syncBackend() {
  if (!backend_ && visible_) backend_ = WindowBackend::make(*this);
  if (backend_) backend_->sync();
}

void* Window::nativeWindow() const { return backend_ ? backend_->nativeWindow() : nullptr; }

}  // namespace platform::appkit
