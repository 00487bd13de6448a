/*
 * Keeps layer properties and the layer tree, and reports each change to whoever hosts the tree.
 * Setters store the value and call changed(), which counts it on the layer itself and then calls
 * onChange on the root. Whether a change counts as animated depends on the stack of open
 * transactions, shared by all layers, so begin and commit must be paired around the changes they
 * cover.
 */
#include "platform/appkit/Layer.h"

#include <algorithm>
#include <vector>

#include "platform/foundation/Clock.h"

namespace platform::appkit {

namespace {
// One entry per open transaction: whether it asked for actions to be disabled.
std::vector<bool>& transactions() {
  static std::vector<bool> stack;
  return stack;
}
}  // namespace

void Transaction::begin() { transactions().push_back(false); }

void Transaction::commit() {
  // A commit with nothing open does nothing.
  if (!transactions().empty()) transactions().pop_back();
}

void Transaction::setDisableActions(bool disable) {
  // Outside an explicit transaction the platform opens an implicit one for the current turn of
  // the run loop; here the setting would leak into every later change, so it is ignored.
  if (!transactions().empty()) transactions().back() = disable;
}

bool Transaction::disableActions() {
  const auto& stack = transactions();
  // One entry is enough, so an inner transaction cannot switch actions back on: {true, false}
  // still means disabled.
  return std::any_of(stack.begin(), stack.end(), [](bool b) { return b; });
}

void Transaction::withoutActions(const std::function<void()>& changes) {
  begin();
  setDisableActions(true);
  if (changes) changes();
  commit();
}

double CACurrentMediaTime() { return foundation::clock().uptime(); }

void Layer::changed() {
  ++changeCount_;
  if (!Transaction::disableActions()) ++animatedChanges_;
  // Tell the root of the tree, which knows who draws it.
  std::shared_ptr<Layer> root;
  // Holding the root by shared_ptr keeps it alive during the callback. If there is no superlayer,
  // root stays null and this layer is its own top.
  for (auto up = superlayer(); up; up = up->superlayer()) root = up;
  Layer& top = root ? *root : *this;
  if (top.onChange) top.onChange();
}

void Layer::setPosition(foundation::CGPoint p) {
  // Not compared with the old value: setting an equal one still counts and notifies, here and in
  // the other setters.
  position_ = p;
  changed();
}
void Layer::setAnchorPoint(foundation::CGPoint p) {
  anchorPoint_ = p;
  changed();
}
void Layer::setBounds(foundation::CGRect r) {
  bounds_ = r;
  changed();
}
void Layer::setMasksToBounds(bool m) {
  masksToBounds_ = m;
  changed();
}
void Layer::setBackgroundColor(std::optional<Color> c) {
  backgroundColor_ = c;
  changed();
}
void Layer::setOpacity(double o) {
  opacity_ = o;
  changed();
}
void Layer::setHidden(bool h) {
  hidden_ = h;
  changed();
}
void Layer::setCornerRadius(double r) {
  cornerRadius_ = r;
  changed();
}

foundation::CGRect Layer::frame() const {
  // With bounds 100 by 40, anchor (0.5, 0.5) and position (50, 20) the origin is (0, 0). The
  // origin of bounds plays no part.
  return foundation::CGRectMake(position_.x - anchorPoint_.x * bounds_.size.width,
                                position_.y - anchorPoint_.y * bounds_.size.height, bounds_.size.width,
                                bounds_.size.height);
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) {
  if (!layer || layer.get() == this) return;
  // A layer has one parent at most; the old one is notified first. Adding a present child again
  // moves it to the end.
  layer->removeFromSuperlayer();
  // Weak, since the parent already owns the child and a strong link back would keep both alive.
  layer->superlayer_ = weak_from_this();
  sublayers_.push_back(layer);
  changed();
}

void Layer::removeFromSuperlayer() {
  auto parent = superlayer_.lock();
  if (!parent) return;
  auto& list = parent->sublayers_;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& l) { return l.get() == this; }),
             list.end());
  superlayer_.reset();
  // Removal counts as a change of the parent, not of the removed layer.
  parent->changed();
}

void ShapeLayer::setPath(BezierPath p) {
  path_ = std::move(p);
  changed();
}
void ShapeLayer::setFillColor(std::optional<Color> c) {
  fillColor_ = c;
  changed();
}
void ShapeLayer::setStrokeColor(std::optional<Color> c) {
  strokeColor_ = c;
  changed();
}
void ShapeLayer::setLineWidth(double w) {
  lineWidth_ = w;
  changed();
}

}  // namespace platform::appkit
