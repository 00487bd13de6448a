/*
 * Sets the fill colour once, then fills every box with corners of radius 3.
 */
#include "overlays/FlashView.h"

namespace tessaly {

void FlashView::draw(CGRect, platform::appkit::GraphicsContext& context) {
  context.setFillColor(green);
  for (const auto& box : boxes) context.fill(platform::appkit::BezierPath::roundedRect(box, 3, 3));
}

}  // namespace tessaly
