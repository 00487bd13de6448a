#pragma once
// The view of the click-through underline window. Every mark is a faintly tinted rounded box
// with a 2-pt bar along its bottom edge. All tints are one path of one shape layer and all bars
// one path of another, inside one container layer, so that following a scroll moves a single
// layer and never rebuilds the paths. Not flipped: the origin is at the bottom left.
#include <memory>
#include <vector>

#include "platform/appkit/Color.h"
#include "platform/appkit/Layer.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Geometry.h"

namespace tessaly {

class UnderlineView : public platform::appkit::View {
 public:
  using CGRect = platform::foundation::CGRect;
  using CGPoint = platform::foundation::CGPoint;

  // init(frame:). Use make(): the view is layer-backed from the start.
  static std::shared_ptr<UnderlineView> make(CGRect frame);
  explicit UnderlineView(CGRect frame);

  const std::vector<CGRect>& lines() const { return lines_; }
  // Every assignment rebuilds both paths once.
  void setLines(std::vector<CGRect> lines);
  // Moves every mark by a distance, without rebuilding the paths.
  void moveMarks(CGPoint by);

  const platform::appkit::Color red = platform::appkit::Color::sRGB(229.0 / 255, 72.0 / 255, 77.0 / 255, 1.0);
  const std::shared_ptr<platform::appkit::Layer> marks;
  const std::shared_ptr<platform::appkit::ShapeLayer> tints;
  const std::shared_ptr<platform::appkit::ShapeLayer> bars;
  // How far all marks are moved (the position of `marks`); (0, 0) after every rebuild.
  CGPoint offset;

  bool isFlipped() const override { return false; }

 private:
  void setUp();
  void rebuild();
  std::vector<CGRect> lines_;
};

}  // namespace tessaly
