// Windows really drawn on a display (Xvfb in CI): views, shape layers and placement.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "fixtures/ScreenPixels.h"
#include "platform/appkit/Panel.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowBackend.h"
#include "platform/foundation/MainLoop.h"

namespace {

namespace ak = platform::appkit;
namespace pf = platform::foundation;
using pf::CGRectMake;
using tessaly::testing::Pixel;
using tessaly::testing::screenPixel;

void settle() {
  // Map, place and paint take a few turns of the loop.
  pf::MainLoop::runUntil([] { return false; }, 0.5);
}

class Box : public ak::View {
 public:
  using View::View;
  void draw(pf::CGRect, ak::GraphicsContext& c) override {
    c.setFillColor(ak::Color::sRGB(0, 0, 1));
    c.fill(ak::BezierPath::roundedRect(CGRectMake(0, 0, 40, 20), 3, 3));
  }
};

TEST(WindowDisplay, ViewsAndLayersAppearWhereTheFrameSays) {
  ASSERT_TRUE(ak::WindowBackend::available());
  auto window = ak::Window::make(CGRectMake(200, 300, 100, 60), ak::WindowStyle::borderless);
  window->setOpaque(true);
  window->setBackgroundColor(ak::Color::white());
  window->setLevel(ak::WindowLevels::floating);
  auto root = ak::View::make(CGRectMake(0, 0, 100, 60));
  root->setWantsLayer(true);
  auto bar = ak::ShapeLayer::make();
  bar->setFillColor(ak::Color::sRGB(1, 0, 0));
  bar->setPath(ak::BezierPath::rect(CGRectMake(50, 0, 50, 2)));
  bar->setAnchorPoint({0, 0});
  root->layer()->addSublayer(bar);
  root->addSubview(ak::View::make<Box>(CGRectMake(0, 0, 40, 20)));
  window->setContentView(root);
  window->orderFrontRegardless();
  settle();
  ASSERT_NE(window->nativeWindow(), nullptr);
  Pixel blue = screenPixel(210, 310);
  EXPECT_LT(blue.r, 40);
  EXPECT_GT(blue.b, 200);
  Pixel red = screenPixel(270, 300.5);
  EXPECT_GT(red.r, 200);
  EXPECT_LT(red.g, 40);
  Pixel white = screenPixel(270, 340);
  EXPECT_GT(white.g, 200);

  // Moving the layer moves what is drawn, without redrawing the view.
  bar->setPosition({-50, 30});
  settle();
  Pixel moved = screenPixel(220, 330.5);
  EXPECT_GT(moved.r, 200);
  EXPECT_LT(moved.g, 40);

  window->setFrameOrigin({400, 300});
  settle();
  Pixel left = screenPixel(210, 310);
  EXPECT_FALSE(left.b > 200 && left.r < 40);
  Pixel there = screenPixel(410, 310);
  EXPECT_GT(there.b, 200);

  window->orderOut();
  settle();
  Pixel gone = screenPixel(410, 310);
  EXPECT_FALSE(gone.b > 200 && gone.r < 40);
}

}  // namespace
