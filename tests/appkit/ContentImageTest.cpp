// The image a window with clear parts is drawn into, kept from one drawing to the next: after any
// change it must hold exactly what drawing it anew would, while drawing and reading back only
// around what changed.
#include "platform/appkit/ContentImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/Layer.h"
#include "platform/appkit/View.h"

namespace {

namespace ak = platform::appkit;
using platform::foundation::CGRectMake;

constexpr int kWidth = 400, kHeight = 300;

ak::BezierPath oval(platform::foundation::CGRect r) {
  ak::BezierPath p;
  p.addOval(r);
  return p;
}

// A view that draws through draw(_:), as the views of the application's own windows do.
class Dot : public ak::View {
 public:
  using View::View;
  ak::Color color = ak::Color::sRGB(0, 0, 1);
  void draw(platform::foundation::CGRect, ak::GraphicsContext& c) override {
    c.setFillColor(color);
    c.fill(oval(CGRectMake(0, 0, 30, 30)));
  }
};

// Marks as the underline window has them (faint tints under solid bars, in one moving layer),
// a stroked shape, a view of its own with a layer background, and one drawn by draw(_:).
struct Scene {
  std::shared_ptr<ak::View> root = ak::View::make(CGRectMake(0, 0, kWidth, kHeight));
  std::shared_ptr<ak::Layer> marks = ak::Layer::make();
  std::shared_ptr<ak::ShapeLayer> tints = ak::ShapeLayer::make();
  std::shared_ptr<ak::ShapeLayer> bars = ak::ShapeLayer::make();
  std::shared_ptr<ak::ShapeLayer> ring = ak::ShapeLayer::make();
  std::shared_ptr<ak::View> card = ak::View::make(CGRectMake(250, 150, 100, 60));
  std::shared_ptr<Dot> dot = ak::View::make<Dot>(CGRectMake(20, 220, 30, 30));
  ak::Color background = ak::Color::clear();

  Scene() {
    root->setWantsLayer(true);
    marks->setAnchorPoint({0, 0});
    marks->setBounds(CGRectMake(0, 0, 1, 1));
    tints->setFillColor(ak::Color::sRGB(0.9, 0.3, 0.3, 0.14));
    bars->setFillColor(ak::Color::sRGB(0.9, 0.3, 0.3));
    ak::BezierPath tintPath, barPath;
    for (int i = 0; i < 6; ++i) {
      auto box = CGRectMake(20 + 35 * i, 40 + 20 * (i % 3), 30, 14);
      tintPath.addRoundedRect(box, 2, 2);
      barPath.addRect(CGRectMake(box.minX(), box.minY(), box.width(), 2));
    }
    tints->setPath(tintPath);
    bars->setPath(barPath);
    marks->addSublayer(tints);
    marks->addSublayer(bars);
    root->layer()->addSublayer(marks);
    ring->setAnchorPoint({0, 0});
    ring->setFillColor(std::nullopt);
    ring->setStrokeColor(ak::Color::sRGB(0, 0.6, 0));
    ring->setLineWidth(3);
    ring->setPath(oval(CGRectMake(0, 0, 40, 40)));
    ring->setPosition({300, 40});
    root->layer()->addSublayer(ring);
    card->setWantsLayer(true);
    card->layer()->setBackgroundColor(ak::Color::sRGB(1, 1, 1, 0.9));
    card->layer()->setCornerRadius(8);
    root->addSubview(card);
    root->addSubview(dot);
  }
};

// What reaches the screen from an image: painted over clear pixels of the window's size.
std::string painted(const ak::ContentImage& image, int scale) {
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth * scale, kHeight * scale);
  cairo_surface_set_device_scale(target, scale, scale);
  cairo_t* cr = cairo_create(target);
  image.paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(target);
  int stride = cairo_image_surface_get_stride(target);
  std::string bytes(reinterpret_cast<const char*>(cairo_image_surface_get_data(target)),
                    static_cast<std::size_t>(stride) * kHeight * scale);
  cairo_surface_destroy(target);
  return bytes;
}

void update(ak::ContentImage& image, Scene& scene, int scale, bool solid, bool* changed = nullptr) {
  cairo_region_t* damage = image.update(scene.root.get(), scene.background, kWidth, kHeight, scale, solid);
  if (changed) *changed = !cairo_region_is_empty(damage);
  cairo_region_destroy(damage);
}

struct Change {
  const char* name;
  std::function<void(Scene&)> apply;
  // At most this share of the window is drawn and read back again (1: anything goes).
  double share;
};

const Change CHANGES[] = {
    {"nothing", [](Scene&) {}, 0},
    {"the same marks set again",
     [](Scene& s) {
       auto path = s.bars->path();
       s.bars->setPath(path);
     },
     0},
    {"marks moved by a scroll",
     [](Scene& s) {
       s.marks->setPosition({0, 37});
     },
     0.15},
    {"marks moved a pixel sideways",
     [](Scene& s) {
       s.marks->setPosition({1, 0});
     },
     0.15},
    {"one bar fewer",
     [](Scene& s) {
       ak::BezierPath barPath;
       for (int i = 0; i < 5; ++i) barPath.addRect(CGRectMake(20 + 35 * i, 40 + 20 * (i % 3), 30, 2));
       s.bars->setPath(barPath);
     },
     0.15},
    {"bars in another colour", [](Scene& s) { s.bars->setFillColor(ak::Color::sRGB(0, 0, 0.8)); }, 0.15},
    {"the tints fainter", [](Scene& s) { s.tints->setFillColor(ak::Color::sRGB(0.9, 0.3, 0.3, 0.05)); },
     0.15},
    {"the ring moved over the card",
     [](Scene& s) {
       s.ring->setPosition({270, 160});
     },
     0.1},
    {"the ring wider", [](Scene& s) { s.ring->setLineWidth(7); }, 0.2},
    {"the marks half opaque", [](Scene& s) { s.marks->setOpacity(0.5); }, 0.15},
    {"the card hidden", [](Scene& s) { s.card->setHidden(true); }, 0.1},
    {"the card faded", [](Scene& s) { s.card->setAlphaValue(0.3); }, 0.1},
    {"the card moved", [](Scene& s) { s.card->setFrame(CGRectMake(30, 100, 100, 60)); }, 0.2},
    {"a layer put in front",
     [](Scene& s) {
       auto cover = ak::ShapeLayer::make();
       cover->setFillColor(ak::Color::sRGB(0.2, 0.2, 0.2));
       cover->setPath(ak::BezierPath::rect(CGRectMake(40, 30, 50, 50)));
       s.root->layer()->addSublayer(cover);
     },
     0.1},
    {"the layers in another order",
     [](Scene& s) {
       s.tints->removeFromSuperlayer();
       s.marks->addSublayer(s.tints);
     },
     0.15},
    {"the drawn view drawn again in another colour",
     [](Scene& s) {
       s.dot->color = ak::Color::sRGB(0, 0.5, 0.5);
       s.dot->setNeedsDisplay(true);
     },
     0.05},
    {"a background", [](Scene& s) { s.background = ak::Color::sRGB(1, 1, 1, 0.6); }, 1},
};

class ContentImageTest : public ::testing::TestWithParam<std::tuple<int, bool, int>> {};

TEST_P(ContentImageTest, AKeptImageHoldsWhatDrawingItAnewWouldAndReadsOnlyAroundTheChange) {
  auto [which, solid, scale] = GetParam();
  const Change& change = CHANGES[which];
  SCOPED_TRACE(std::string(change.name) + (solid ? ", solid" : ", composited") + ", scale " +
               std::to_string(scale));
  Scene scene;
  ak::ContentImage kept;
  update(kept, scene, scale, solid);
  long long before = kept.pixelsRead();
  // Drawn whole, only the parts with something drawn are read.
  EXPECT_LT(before, kWidth * kHeight / 2);

  change.apply(scene);
  bool changed = false;
  update(kept, scene, scale, solid, &changed);
  long long read = kept.pixelsRead() - before;
  if (change.share == 0) {
    EXPECT_FALSE(changed);
    EXPECT_EQ(read, 0);
  } else {
    EXPECT_TRUE(changed);
    EXPECT_LE(read, static_cast<long long>(change.share * kWidth * kHeight));
  }

  ak::ContentImage anew;
  update(anew, scene, scale, solid);
  EXPECT_TRUE(painted(kept, scale) == painted(anew, scale));
  ASSERT_TRUE(kept.drawn() && anew.drawn());
  EXPECT_TRUE(cairo_region_equal(kept.drawn(), anew.drawn()));
}

INSTANTIATE_TEST_SUITE_P(Changes, ContentImageTest,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(CHANGES))),
                                            ::testing::Bool(), ::testing::Values(1, 2)));

// A window that changes size, scale or way of drawing colours is drawn anew whole.
TEST(ContentImage, ANewSizeScaleOrScreenDrawsTheWholeWindow) {
  Scene scene;
  ak::ContentImage image;
  update(image, scene, 1, true);
  for (auto [scale, solid] : {std::pair{1, false}, std::pair{2, false}, std::pair{2, true}}) {
    bool changed = false;
    update(image, scene, scale, solid, &changed);
    EXPECT_TRUE(changed);
    ak::ContentImage anew;
    update(anew, scene, scale, solid);
    EXPECT_TRUE(painted(image, scale) == painted(anew, scale));
  }
}

// Things moved by fractions of a pixel, over and under each other, step after step: the kept
// image never drifts from a fresh one by a shade.
TEST(ContentImage, StepAfterStepOfSmallMovesTheKeptImageStaysExact) {
  for (bool solid : {false, true})
    for (int scale : {1, 2}) {
      SCOPED_TRACE(std::string(solid ? "solid" : "composited") + ", scale " + std::to_string(scale));
      Scene scene;
      ak::ContentImage kept;
      update(kept, scene, scale, solid);
      std::uint32_t seed = 12345;
      auto next = [&seed](double range) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24) * range;
      };
      for (int step = 0; step < 30; ++step) {
        scene.marks->setPosition({next(40) - 20, next(40) - 20});
        scene.ring->setPosition({next(360), next(260)});
        scene.card->setFrame(CGRectMake(next(300), next(240), 60 + next(60), 30 + next(40)));
        scene.card->setAlphaValue(step % 3 ? 1 : 0.6);
        update(kept, scene, scale, solid);
        ak::ContentImage anew;
        update(anew, scene, scale, solid);
        ASSERT_TRUE(painted(kept, scale) == painted(anew, scale)) << "step " << step;
        ASSERT_TRUE(cairo_region_equal(kept.drawn(), anew.drawn())) << "step " << step;
      }
    }
}

}  // namespace
