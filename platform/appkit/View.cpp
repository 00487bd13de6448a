#include "platform/appkit/View.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/Window.h"

namespace platform::appkit {

namespace pf = platform::foundation;

View::View(pf::CGRect frame) : frame_(frame) {}

View::~View() = default;

void View::setFrame(pf::CGRect frame) {
  if (frame == frame_) return;
  frame_ = frame;
  if (layer_) {
    Transaction::withoutActions([&] { layer_->setBounds(bounds()); });
  }
  updateTrackingAreas();
  if (auto w = window()) w->invalidateTrackingAreas();
  setNeedsDisplay();
}

void View::setHidden(bool hidden) {
  if (hidden_ == hidden) return;
  hidden_ = hidden;
  notifyVisualChange();
}

void View::setAlphaValue(double alpha) {
  alpha_ = alpha;
  notifyVisualChange();
}

pf::CGRect View::visibleRect() const {
  // In the window's coordinates: this view's bounds cut by every ancestor's bounds.
  pf::CGRect visible = convertRectToWindow(bounds());
  double x0 = visible.minX(), y0 = visible.minY(), x1 = visible.maxX(), y1 = visible.maxY();
  for (auto up = superview(); up; up = up->superview()) {
    pf::CGRect b = up->convertRectToWindow(up->bounds());
    x0 = std::max(x0, b.minX());
    y0 = std::max(y0, b.minY());
    x1 = std::min(x1, b.maxX());
    y1 = std::min(y1, b.maxY());
  }
  if (x1 <= x0 || y1 <= y0) return {};
  pf::CGPoint a = convertFromWindow({x0, y0});
  pf::CGPoint c = convertFromWindow({x1, y1});
  return pf::CGRectMake(std::min(a.x, c.x), std::min(a.y, c.y), std::abs(c.x - a.x), std::abs(c.y - a.y));
}

pf::CGPoint View::convertFromWindow(pf::CGPoint point) const {
  auto parent = superview();
  pf::CGPoint p = parent ? parent->convertFromWindow(point) : point;
  bool parentFlipped = parent ? parent->isFlipped() : false;
  p.x -= frame_.minX();
  p.y -= frame_.minY();
  if (parentFlipped != isFlipped()) p.y = frame_.height() - p.y;
  return p;
}

pf::CGPoint View::convertToWindow(pf::CGPoint point) const {
  auto parent = superview();
  bool parentFlipped = parent ? parent->isFlipped() : false;
  pf::CGPoint p = point;
  if (parentFlipped != isFlipped()) p.y = frame_.height() - p.y;
  p.x += frame_.minX();
  p.y += frame_.minY();
  return parent ? parent->convertToWindow(p) : p;
}

pf::CGRect View::convertRectToWindow(pf::CGRect rect) const {
  pf::CGPoint a = convertToWindow({rect.minX(), rect.minY()});
  pf::CGPoint b = convertToWindow({rect.maxX(), rect.maxY()});
  return pf::CGRectMake(std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y));
}

void View::addSubview(const std::shared_ptr<View>& view) {
  if (!view || view.get() == this) return;
  view->removeFromSuperview();
  view->superview_ = weak_from_this();
  subviews_.push_back(view);
  view->setWindow(window());
  notifyVisualChange();
}

void View::removeFromSuperview() {
  auto parent = superview_.lock();
  if (!parent) return;
  auto& list = parent->subviews_;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& v) { return v.get() == this; }),
             list.end());
  superview_.reset();
  setWindow(nullptr);
  parent->notifyVisualChange();
}

std::shared_ptr<Window> View::window() const { return window_.lock(); }

void View::setWindow(const std::shared_ptr<Window>& window) {
  bool changed = window_.lock() != window;
  window_ = window;
  for (auto& sub : subviews_) sub->setWindow(window);
  if (changed) {
    viewDidMoveToWindow();
    if (window) updateTrackingAreas();
  }
}

std::shared_ptr<View> View::hitTest(pf::CGPoint pointInSuperview) {
  if (hidden_) return nullptr;
  if (!frame_.contains(pointInSuperview)) return nullptr;
  pf::CGPoint local{pointInSuperview.x - frame_.minX(), pointInSuperview.y - frame_.minY()};
  // The subviews' frames are in this view's own coordinates.
  auto parent = superview();
  if ((parent ? parent->isFlipped() : false) != isFlipped()) local.y = frame_.height() - local.y;
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    if (auto hit = (*it)->hitTest(local)) return hit;
  }
  return shared_from_this();
}

void View::setNeedsDisplay(bool needs) {
  needsDisplay_ = needs;
  if (needs) notifyVisualChange();
}

void View::display() {
  GraphicsContext context;
  draw(bounds(), context);
  drawn_ = context.shapes();
  ++displayCount_;
  needsDisplay_ = false;
}

void View::setWantsLayer(bool wants) {
  wantsLayer_ = wants;
  if (wants && !layer_) {
    layer_ = Layer::make();
    Transaction::withoutActions([&] {
      layer_->setAnchorPoint({0, 0});
      layer_->setBounds(bounds());
    });
    std::weak_ptr<View> weak = weak_from_this();
    layer_->onChange = [weak] {
      if (auto self = weak.lock()) self->notifyVisualChange();
    };
  }
  notifyVisualChange();
}

void View::addTrackingArea(const std::shared_ptr<TrackingArea>& area) {
  if (!area) return;
  trackingAreas_.push_back(area);
  if (auto w = window()) w->invalidateTrackingAreas();
}

void View::removeTrackingArea(const std::shared_ptr<TrackingArea>& area) {
  trackingAreas_.erase(std::remove(trackingAreas_.begin(), trackingAreas_.end(), area), trackingAreas_.end());
  if (auto w = window()) w->invalidateTrackingAreas();
}

void View::mouseDown(const Event& event) {
  if (auto p = superview()) p->mouseDown(event);
}
void View::mouseUp(const Event& event) {
  if (auto p = superview()) p->mouseUp(event);
}
void View::mouseDragged(const Event& event) {
  if (auto p = superview()) p->mouseDragged(event);
}
void View::rightMouseDown(const Event& event) {
  if (auto p = superview()) p->rightMouseDown(event);
}
void View::rightMouseUp(const Event& event) {
  if (auto p = superview()) p->rightMouseUp(event);
}
void View::mouseMoved(const Event& event) {
  if (auto p = superview()) p->mouseMoved(event);
}
void View::mouseEntered(const Event& event) {}
void View::mouseExited(const Event& event) {}
void View::cursorUpdate(const Event& event) {
  if (auto p = superview()) p->cursorUpdate(event);
}
void View::scrollWheel(const Event& event) {
  if (auto p = superview()) p->scrollWheel(event);
}
void View::keyDown(const Event& event) {
  if (auto p = superview()) p->keyDown(event);
}
void View::keyUp(const Event& event) {
  if (auto p = superview()) p->keyUp(event);
}

void View::notifyVisualChange() {
  if (onVisualChange) onVisualChange(*this);
  if (auto w = window()) w->contentChanged();
}

}  // namespace platform::appkit
