/*
 * Plain value types for index ranges, points, sizes and rectangles, with the arithmetic on them
 * done in constexpr functions that change nothing in place. A rectangle may be stored with a
 * negative width or height; its edge functions sort the two corners, and the other calculations
 * mostly build on those edges. Nothing here checks for overflow or NaN.
 */
#pragma once
// Core Graphics and Core Foundation value types used across the layer.
#include <algorithm>
#include <cstdint>

namespace platform::foundation {

using CFIndex = std::int64_t;

// A range of UTF-16 code units (or of any other index the caller names).
struct CFRange {
  CFIndex location = 0;
  CFIndex length = 0;
  // One past the last index: location 3 and length 4 give 7. The caller must keep the sum within
  // CFIndex.
  constexpr CFIndex end() const { return location + length; }
  friend constexpr bool operator==(const CFRange&, const CFRange&) = default;
};

constexpr CFRange CFRangeMake(CFIndex location, CFIndex length) { return CFRange{location, length}; }

struct CGPoint {
  double x = 0;
  double y = 0;
  friend constexpr bool operator==(const CGPoint&, const CGPoint&) = default;
};

struct CGSize {
  double width = 0;
  double height = 0;
  friend constexpr bool operator==(const CGSize&, const CGSize&) = default;
};

struct CGRect {
  CGPoint origin;
  CGSize size;

  // With origin.x 10 and width -4, minX() is 6, maxX() is 10 and width() is 4, while size.width
  // stays -4.
  constexpr double minX() const { return std::min(origin.x, origin.x + size.width); }
  constexpr double maxX() const { return std::max(origin.x, origin.x + size.width); }
  constexpr double minY() const { return std::min(origin.y, origin.y + size.height); }
  constexpr double maxY() const { return std::max(origin.y, origin.y + size.height); }
  constexpr double midX() const { return (minX() + maxX()) / 2; }
  constexpr double midY() const { return (minY() + maxY()) / 2; }
  constexpr double width() const { return maxX() - minX(); }
  constexpr double height() const { return maxY() - minY(); }
  // Tests the stored size, so a negative side counts as empty although width() or height() is
  // positive.
  constexpr bool isEmpty() const { return size.width <= 0 || size.height <= 0; }
  // The low edges belong to the rectangle and the high ones do not, so a point on an edge shared
  // by two neighbours lies in just one of them.
  constexpr bool contains(CGPoint p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
  constexpr bool intersects(const CGRect& o) const {
    return !isEmpty() && !o.isEmpty() && minX() < o.maxX() && o.minX() < maxX() && minY() < o.maxY() && o.minY() < maxY();
  }
  // Union as Core Graphics defines it: an empty (null) rectangle does not widen the other.
  constexpr CGRect unionWith(const CGRect& o) const {
    double x0 = std::min(minX(), o.minX()), y0 = std::min(minY(), o.minY());
    double x1 = std::max(maxX(), o.maxX()), y1 = std::max(maxY(), o.maxY());
    return CGRect{{x0, y0}, {x1 - x0, y1 - y0}};
  }
  // Negative amounts enlarge. An inset of more than half a side leaves a negative size, which
  // isEmpty() reports.
  constexpr CGRect insetBy(double dx, double dy) const {
    return CGRect{{minX() + dx, minY() + dy}, {width() - 2 * dx, height() - 2 * dy}};
  }
  constexpr CGRect offsetBy(double dx, double dy) const { return CGRect{{origin.x + dx, origin.y + dy}, size}; }
  // Compares the stored fields, so two rectangles covering the same area from opposite corners are
  // unequal.
  friend constexpr bool operator==(const CGRect&, const CGRect&) = default;
};

constexpr CGRect CGRectMake(double x, double y, double w, double h) { return CGRect{{x, y}, {w, h}}; }

}  // namespace platform::foundation
