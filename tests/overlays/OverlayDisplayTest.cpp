// The overlays really drawn (Xvfb in CI): marks in the underline window and a green flash read
// back from the screen, and the bundle's overlay page on the real WebKit in the popup, where a
// click on a card's button writes the fix into the simulated application.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "every-app/EveryAppEngine.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "fixtures/SimFixtures.h"
#include "overlays/EveryAppChecker.h"
#include "overlays/OverlayController.h"
#include "platform/appkit/EventMonitor.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/WindowBackend.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "support/TempHome.h"

namespace tessaly::testing {
namespace {

namespace ak = platform::appkit;
namespace pf = platform::foundation;

struct Pixel {
  int r = -1, g = -1, b = -1;
};

// The colour on screen at a point in screen coordinates (origin bottom left).
Pixel screenPixel(double x, double y) {
  double H = ak::Screen::screens().front().frame.height();
  GdkPixbuf* pix = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), static_cast<int>(x),
                                              static_cast<int>(H - y - 1), 1, 1);
  Pixel p;
  if (!pix) return p;
  const guchar* d = gdk_pixbuf_get_pixels(pix);
  p = {d[0], d[1], d[2]};
  g_object_unref(pix);
  return p;
}

void pump(double seconds) {
  pf::MainLoop::runUntil([] { return false; }, seconds);
}

Suggestion suggestion(std::string id, std::int64_t at, std::u16string original, std::u16string replacement) {
  auto length = static_cast<std::int64_t>(original.size());
  return Suggestion{std::move(id), {at, length}, std::move(original), std::move(replacement), u"", u""};
}

class OverlayDisplayTest : public ::testing::Test {
 protected:
  OverlayDisplayTest() {
    pf::UserDefaults::resetStandard();
    ak::EventMonitor::removeAll();
    runtime = ExtensionRuntime::make(false, false, [this](const std::string& l) { lines.push_back(l); });
    checker = EveryAppChecker::make(runtime, [this](const std::string& l) { lines.push_back(l); });
    engine = std::make_shared<EveryAppEngine>(true, [this](const std::string& l) { lines.push_back(l); });
    engine->currentTier = FieldTier::positions;
  }
  ~OverlayDisplayTest() override {
    if (controller) controller->stop();
    controller.reset();
    ak::EventMonitor::removeAll();
    pf::UserDefaults::resetStandard();
  }
  void followField() {
    sim = makePlainTextArea(*desktop, u"Teh cat sat on teh mat.");
    field = sim.focusedField();
    checker->field = field;
    checker->text = *field->text();
    checker->suggestions = {suggestion("a", 0, u"Teh", u"The"), suggestion("b", 15, u"teh", u"the")};
  }

  TempHome home;
  platform::sim::ScopedDesktop desktop;
  std::shared_ptr<ExtensionRuntime> runtime;
  std::shared_ptr<EveryAppChecker> checker;
  std::shared_ptr<EveryAppEngine> engine;
  std::shared_ptr<OverlayController> controller;
  SimField sim;
  std::shared_ptr<FocusedField> field;
  std::vector<std::string> lines;
};

TEST_F(OverlayDisplayTest, MarksAndAFlashAppearOverTheText) {
  ASSERT_TRUE(ak::WindowBackend::available());
  ASSERT_TRUE(checker);
  controller = OverlayController::make(checker, engine, nullptr);
  ASSERT_TRUE(controller);
  followField();
  controller->refresh();
  pump(0.5);
  ASSERT_TRUE(controller->underlineWindow->isVisible());
  ASSERT_NE(controller->underlineWindow->nativeWindow(), nullptr);
  // "Teh" lies at screen (104, 750, 24, 16): its bar covers y 749 to 751.
  Pixel bar = screenPixel(115, 750);
  EXPECT_GT(bar.r, 200);
  EXPECT_LT(bar.g, 110);
  EXPECT_LT(bar.b, 110);
  // Between the words nothing is drawn.
  Pixel gap = screenPixel(180, 750);
  EXPECT_FALSE(gap.r > 200 && gap.g < 110);

  // A flash over "cat" (screen (136, 750, 24, 16)): translucent green.
  controller->flash(field, {{4, 3}});
  pump(0.6);
  ASSERT_EQ(controller->flashes.size(), 1u);
  Pixel green = screenPixel(147, 758);
  EXPECT_GT(green.g, green.r + 20);
  EXPECT_GT(green.g, green.b);
  controller->clearFlashes();
  pump(0.3);
  Pixel after = screenPixel(147, 758);
  EXPECT_FALSE(after.g > after.r + 20);
}

TEST_F(OverlayDisplayTest, TheOverlayPageDrawsAListAndACardButtonWritesTheFix) {
  ASSERT_TRUE(ak::WindowBackend::available());
  ASSERT_TRUE(checker);
  controller = OverlayController::make(checker, engine, nullptr);
  ASSERT_TRUE(controller);
  ASSERT_TRUE(controller->popup);
  followField();
  ASSERT_TRUE(
      pf::MainLoop::runUntil([&] { return controller->popup->loaded && controller->badge->loaded; }, 30));
  controller->refresh();
  controller->openList(std::nullopt);
  // The page measures the list and reports its size; the panel takes it (plus 2 pt).
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return controller->popup->size.width > 100; }, 10));
  pump(0.5);
  auto frame = controller->popup->panel->frame();
  EXPECT_EQ(frame.size, controller->popup->size);
  EXPECT_TRUE(controller->popup->panel->isVisible());
  // The list's white panel shows in the middle of the popup.
  Pixel inside = screenPixel(frame.midX(), frame.minY() + 6);
  EXPECT_GT(inside.r, 230);
  EXPECT_GT(inside.g, 230);
  EXPECT_GT(inside.b, 230);

  // The field badge: the page's red circle with the count, in the middle of its panel (the
  // underline window around it lets it through).
  auto badge = controller->badge->panel->frame();
  Pixel red = screenPixel(badge.midX(), badge.midY() - 6);
  EXPECT_GT(red.r, 180);
  EXPECT_LT(red.g, 120);

  // A card, and a click on its accept button: the page posts "apply" with the id, and the fix
  // is written into the other application.
  controller->openCard(checker->suggestions[0], false);
  pump(0.3);
  auto web = controller->popup->webView->webView();
  web->evaluateJavaScript("document.querySelector('[data-action=apply]').click(); 0");
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return sim.store->text().rfind(u"The cat", 0) == 0; }, 10));
  EXPECT_EQ(controller->popupView, "");
}

}  // namespace
}  // namespace tessaly::testing
