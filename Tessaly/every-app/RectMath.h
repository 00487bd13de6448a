#pragma once
// Rectangle intersection as Core Graphics defines it: rectangles that only touch still meet
// (in a rectangle 0 wide or high), and a box 0 wide still meets a frame it lies in.
#include <algorithm>
#include <optional>

#include "platform/foundation/Geometry.h"

namespace tessaly {

// The common part, or none (the null rectangle) when the two do not meet.
inline std::optional<platform::foundation::CGRect> intersection(const platform::foundation::CGRect& a,
                                                                const platform::foundation::CGRect& b) {
  double x0 = std::max(a.minX(), b.minX()), x1 = std::min(a.maxX(), b.maxX());
  double y0 = std::max(a.minY(), b.minY()), y1 = std::min(a.maxY(), b.maxY());
  if (x1 < x0 || y1 < y0) return std::nullopt;
  return platform::foundation::CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

inline bool intersects(const platform::foundation::CGRect& a, const platform::foundation::CGRect& b) {
  return intersection(a, b).has_value();
}

// The common part when it leaves something visible (width and height above 0).
inline std::optional<platform::foundation::CGRect> visiblePart(const platform::foundation::CGRect& a,
                                                               const platform::foundation::CGRect& b) {
  auto i = intersection(a, b);
  if (!i || !(i->size.width > 0) || !(i->size.height > 0)) return std::nullopt;
  return i;
}

}  // namespace tessaly
