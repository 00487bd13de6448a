/*
 * Turns a list of boxes into two shape paths and shifts all marks by moving their shared container
 * layer. setLines rebuilds the paths and clears the shift, while moveMarks adds to the shift and
 * leaves lines_ unmoved. The layers are joined in setUp, which make runs after construction.
 */
#include "overlays/UnderlineView.h"

#include <algorithm>

namespace tessaly {

namespace ak = platform::appkit;
namespace pf = platform::foundation;

std::shared_ptr<UnderlineView> UnderlineView::make(CGRect frame) {
  auto view = std::make_shared<UnderlineView>(frame);
  view->setUp();
  return view;
}

UnderlineView::UnderlineView(CGRect frame)
    : View(frame), marks(ak::Layer::make()), tints(ak::ShapeLayer::make()), bars(ak::ShapeLayer::make()) {}

void UnderlineView::setUp() {
  setWantsLayer(true);
  layer()->setMasksToBounds(true);
  // Anchored at its corner, the container's position equals offset, with no half-point shift.
  marks->setAnchorPoint({0, 0});
  marks->setBounds(pf::CGRectMake(0, 0, 1, 1));
  // Marks reach beyond the 1 by 1 bounds, so clipping would hide them.
  marks->setMasksToBounds(false);
  tints->setFillColor(red.withAlphaComponent(0.14));
  bars->setFillColor(red);
  marks->addSublayer(tints);
  marks->addSublayer(bars);
  layer()->addSublayer(marks);
}

void UnderlineView::setLines(std::vector<CGRect> lines) {
  // The same marks, drawn where they stand: nothing to draw again. Every rebuild of the
  // suggestions sets the marks, and any change of the layers draws the whole window anew.
  if (lines == lines_ && offset == CGPoint{0, 0}) return;
  lines_ = std::move(lines);
  rebuild();
}

void UnderlineView::rebuild() {
  ak::BezierPath tintPath, barPath;
  for (const auto& box : lines_) {
    // The radius stays within half a side: a box 3 wide gets 1.5, one 10 wide gets 2.
    tintPath.addRoundedRect(box, std::min(box.width() * 0.5, 2.0), std::min(box.height() * 0.5, 2.0));
    barPath.addRect(pf::CGRectMake(box.minX(), box.minY(), box.width(), 2));
  }
  ak::Transaction::withoutActions([&] {
    tints->setPath(std::move(tintPath));
    bars->setPath(std::move(barPath));
  });
  offset = {0, 0};
  ak::Transaction::withoutActions([&] { marks->setPosition(offset); });
}

void UnderlineView::moveMarks(CGPoint by) {
  offset = {offset.x + by.x, offset.y + by.y};
  ak::Transaction::withoutActions([&] { marks->setPosition(offset); });
}

}  // namespace tessaly
