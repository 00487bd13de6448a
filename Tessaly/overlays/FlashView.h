#pragma once
// The view of a flash window: green rounded boxes over text that a fix has just changed, on a
// transparent background. The window fades; the view only draws. Not flipped.
#include <vector>

#include "platform/appkit/Color.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Geometry.h"

namespace tessaly {

class FlashView : public platform::appkit::View {
 public:
  using CGRect = platform::foundation::CGRect;
  explicit FlashView(CGRect frame) : View(frame) {}

  // In the view's coordinates.
  std::vector<CGRect> boxes;
  const platform::appkit::Color green = platform::appkit::Color::sRGB(0, 200.0 / 255, 83.0 / 255, 0.28);

  void draw(CGRect dirtyRect, platform::appkit::GraphicsContext& context) override;
  bool isFlipped() const override { return false; }
};

}  // namespace tessaly
