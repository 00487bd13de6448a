/*
 * Computes a path's bounds by uniting its elements' rectangles, skipping close elements and
 * counting points as zero-sized.
 */
#include "platform/appkit/BezierPath.h"

namespace platform::appkit {

foundation::CGRect BezierPath::boundingBox() const {
  bool any = false;
  foundation::CGRect box;
  for (const auto& e : elements_) {
    if (e.kind == PathElement::Kind::close) continue;
    foundation::CGRect r = e.rect;
    if (e.kind == PathElement::Kind::moveTo || e.kind == PathElement::Kind::lineTo) r.size = {};
    // The first element replaces the default box, which therefore never enters the union.
    box = any ? box.unionWith(r) : foundation::CGRect{{r.minX(), r.minY()}, {r.width(), r.height()}};
    any = true;
  }
  return box;
}

}  // namespace platform::appkit
