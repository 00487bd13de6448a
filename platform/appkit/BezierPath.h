#pragma once
// Paths (CGPath / NSBezierPath) as lists of shapes, so that what a view or a shape layer draws
// can be read back by tests and replayed by the display backend. Coordinates are those of the
// view or layer that draws the path.
#include <vector>

#include "platform/foundation/Geometry.h"

namespace platform::appkit {

struct PathElement {
  enum class Kind { rect, roundedRect, oval, moveTo, lineTo, close };
  Kind kind = Kind::rect;
  // rect, roundedRect, oval: the shape's rectangle; moveTo, lineTo: origin is the point.
  foundation::CGRect rect;
  // roundedRect: the corner's width and height (radii).
  double cornerWidth = 0;
  double cornerHeight = 0;
  friend bool operator==(const PathElement&, const PathElement&) = default;
};

class BezierPath {
 public:
  BezierPath() = default;
  static BezierPath rect(foundation::CGRect r) {
    BezierPath p;
    p.addRect(r);
    return p;
  }
  static BezierPath roundedRect(foundation::CGRect r, double xRadius, double yRadius) {
    BezierPath p;
    p.addRoundedRect(r, xRadius, yRadius);
    return p;
  }

  // CGPath addRect / addRoundedRect(in:cornerWidth:cornerHeight:) / addEllipse.
  void addRect(foundation::CGRect r) { elements_.push_back({PathElement::Kind::rect, r}); }
  void addRoundedRect(foundation::CGRect r, double cornerWidth, double cornerHeight) {
    elements_.push_back({PathElement::Kind::roundedRect, r, cornerWidth, cornerHeight});
  }
  void addOval(foundation::CGRect r) { elements_.push_back({PathElement::Kind::oval, r}); }
  void moveTo(foundation::CGPoint p) { elements_.push_back({PathElement::Kind::moveTo, {p, {}}}); }
  void lineTo(foundation::CGPoint p) { elements_.push_back({PathElement::Kind::lineTo, {p, {}}}); }
  void close() { elements_.push_back({PathElement::Kind::close}); }

  const std::vector<PathElement>& elements() const { return elements_; }
  bool isEmpty() const { return elements_.empty(); }
  // The smallest rectangle holding every element (zero for an empty path).
  foundation::CGRect boundingBox() const;
  friend bool operator==(const BezierPath&, const BezierPath&) = default;

 private:
  std::vector<PathElement> elements_;
};

}  // namespace platform::appkit
