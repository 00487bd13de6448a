// The overlays really drawn (Xvfb in CI): marks in the underline window and a green flash read
// back from the screen, and the bundle's overlay page on the real WebKit in the popup, where a
// click on a card's button writes the fix into the simulated application.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>

#include "every-app/EveryAppEngine.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "fixtures/ScreenPixels.h"
#include "fixtures/SimFixtures.h"
#include "overlays/EveryAppChecker.h"
#include "overlays/OverlayController.h"
#include "overlays/UnderlineView.h"
#include "platform/appkit/EventMonitor.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/WindowBackend.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "quick-actions/PageValue.h"
#include "support/TempHome.h"

namespace tessaly::testing {
namespace {

namespace ak = platform::appkit;
namespace pf = platform::foundation;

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

  // A flash over "cat" (screen (136, 750, 24, 16)): translucent green where a compositor shows
  // it, else a green outline around a middle left to what lies below.
  bool composited = gdk_screen_is_composited(gdk_screen_get_default());
  Pixel middleBefore = screenPixel(147, 758);
  controller->flash(field, {{4, 3}});
  pump(0.6);
  ASSERT_EQ(controller->flashes.size(), 1u);
  auto isGreen = [](Pixel p) { return p.g > p.r + 20 && p.g > p.b; };
  bool greenSeen = false;
  for (int y = 744; y < 772 && !greenSeen; ++y) greenSeen = isGreen(screenPixel(147, y + 0.5));
  EXPECT_TRUE(greenSeen);
  Pixel middle = screenPixel(147, 758);
  if (composited) {
    EXPECT_TRUE(isGreen(middle));
  } else {
    EXPECT_EQ(middle.r, middleBefore.r);
    EXPECT_EQ(middle.g, middleBefore.g);
    EXPECT_EQ(middle.b, middleBefore.b);
  }
  controller->clearFlashes();
  pump(0.3);
  for (int y = 744; y < 772; ++y) EXPECT_FALSE(isGreen(screenPixel(147, y + 0.5))) << y;
}

// A word drawn by GTK in a window of its own, and its tinted mark over it: every stroke of the
// word stays dark and the paper around it stays light, whether or not a compositor blends the
// tint; the bar under the word is red.
TEST_F(OverlayDisplayTest, ATintedMarkLeavesTheWordReadable) {
  ASSERT_TRUE(ak::WindowBackend::available());
  GtkWidget* paper = gtk_window_new(GTK_WINDOW_POPUP);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), "<span font='Sans 22' foreground='black'>Teh word</span>");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background: white; } label { padding: 10px; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(paper), label);
  gtk_window_move(GTK_WINDOW(paper), 300, 300);
  gtk_widget_show_all(paper);
  pump(0.5);
  int width = gtk_widget_get_allocated_width(paper), height = gtk_widget_get_allocated_height(paper);
  ASSERT_GT(width, 40);
  // The word's box: where GTK drew dark pixels.
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* before = gdk_pixbuf_get_from_window(root, 300, 300, width, height);
  ASSERT_TRUE(before);
  auto luma = [](GdkPixbuf* pix, int x, int y) {
    const guchar* p =
        gdk_pixbuf_get_pixels(pix) + y * gdk_pixbuf_get_rowstride(pix) + x * gdk_pixbuf_get_n_channels(pix);
    return (p[0] * 3 + p[1] * 6 + p[2]) / 10;
  };
  int x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (luma(before, x, y) < 80)
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  ASSERT_GT(x1, x0);

  // The mark, as the controller draws it: a clear window that ignores the mouse, above the
  // text, with the box one point lower and one point taller than the text's.
  double H = ak::Screen::screens().front().frame.height();
  pf::CGRect text = pf::CGRectMake(300 + x0, H - (300 + y1 + 1), x1 - x0 + 1, y1 - y0 + 1);
  pf::CGRect area = text.insetBy(-4, -6);
  auto window = ak::Window::make(area, ak::WindowStyle::borderless);
  window->setOpaque(false);
  window->setBackgroundColor(ak::Color::clear());
  window->setIgnoresMouseEvents(true);
  window->setLevel(ak::WindowLevels::floating);
  window->setHasShadow(false);
  auto view = UnderlineView::make(pf::CGRectMake(0, 0, area.width(), area.height()));
  window->setContentView(view);
  view->setLines({pf::CGRectMake(text.minX() - area.minX(), text.minY() - area.minY() - 1, text.width(),
                                 text.height() + 1)});
  window->orderFrontRegardless();
  pump(0.5);
  GdkPixbuf* after = gdk_pixbuf_get_from_window(root, 300, 300, width, height);
  ASSERT_TRUE(after);
  int strokes = 0, darkLost = 0, paperLost = 0;
  // Rows above the bar (which covers the box's lowest 2 pt, one of them under the text).
  for (int y = y0; y <= y1 - 2; ++y)
    for (int x = x0; x <= x1; ++x) {
      int was = luma(before, x, y), now = luma(after, x, y);
      if (was < 80) {
        ++strokes;
        if (now > 120) ++darkLost;
      } else if (was > 230 && now < 150) {
        ++paperLost;
      }
    }
  EXPECT_GT(strokes, 50);
  EXPECT_EQ(darkLost, 0);
  EXPECT_EQ(paperLost, 0);
  // The bar: red along the bottom of the box.
  Pixel bar = screenPixel(text.midX(), text.minY() - 0.5);
  EXPECT_GT(bar.r, 200);
  EXPECT_LT(bar.g, 110);
  g_object_unref(before);
  g_object_unref(after);
  window->orderOut();
  gtk_widget_destroy(paper);
  gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css));
  g_object_unref(css);
}

TEST_F(OverlayDisplayTest, TheOverlayPageDrawsAListAndACardButtonWritesTheFix) {
  ASSERT_TRUE(ak::WindowBackend::available());
  ASSERT_TRUE(checker);
  controller = OverlayController::make(checker, engine, nullptr);
  ASSERT_TRUE(controller);
  ASSERT_TRUE(controller->popup);
  // A blue window where the other application's text would be, below every overlay.
  auto paper = ak::Window::make(pf::CGRectMake(0, 400, 1440, 500), ak::WindowStyle::borderless);
  paper->setBackgroundColor(ak::Color::sRGB(0, 0, 1));
  paper->orderFrontRegardless();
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
  // Around the circle the page is clear, and so is the panel: what lies below shows.
  Pixel corner = screenPixel(badge.minX() + 0.5, badge.maxY() - 0.5);
  EXPECT_GT(corner.b, 200);
  EXPECT_LT(corner.r, 60);

  // A card, and a click on its accept button: the page posts "apply" with the id, and the fix
  // is written into the other application.
  controller->openCard(checker->suggestions[0], false);
  pump(0.3);
  auto web = controller->popup->webView->webView();
  web->evaluateJavaScript("document.querySelector('[data-action=apply]').click(); 0");
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return sim.store->text().rfind(u"The cat", 0) == 0; }, 10));
  EXPECT_EQ(controller->popupView, "");
}

// Deep in a long sentence the card's context is cut around the change, never across it: what
// is struck and what takes its place show whole inside the card, whatever stands before them.
TEST_F(OverlayDisplayTest, AHoverCardShowsTheStruckWordAndItsReplacementDeepInASentence) {
  ASSERT_TRUE(ak::WindowBackend::available());
  ASSERT_TRUE(checker);
  controller = OverlayController::make(checker, engine, nullptr);
  ASSERT_TRUE(controller);
  followField();
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return controller->popup->loaded; }, 30));
  struct Case {
    const char* name;
    std::u16string before, original, replacement, after;
  } cases[] = {
      // The store gives up to 40 units of the sentence before a mistake 60 characters in.
      {"a mistake 60 characters into a sentence", u"the whole day and it were good. We all ", u"seperate",
       u"separate", u" ways home after the long and tiring day."},
      {"a long word and a long replacement", u"Everything we had planned for the evening was ",
       u"unbeleivablyexpensive", u"unbelievably expensive", u" for us."},
      {"a mistake at the sentence's start", u"", u"Teh", u"The",
       u" cat sat on the mat in the sun all day long."},
  };
  for (const auto& c : cases) {
    Suggestion s{"s-" + std::string(c.name),
                 {60, static_cast<std::int64_t>(c.original.size())},
                 c.original,
                 c.replacement,
                 c.before,
                 c.after};
    controller->openCard(s, true);
    auto web = controller->popup->webView->webView();
    // The card's line, its struck word and its replacement, as the page lays them out.
    const std::string measure =
        "(() => { const r = (q) => { const e = document.querySelector(q); if (!e) return null;"
        " const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; };"
        " const o = document.querySelector('.original');"
        " return {line: r('.panel .text'), panel: r('.panel'), original: r('.original'),"
        " replacement: r('.replacement'), shown: o ? o.textContent : null}; })()";
    std::optional<pf::Value> laid;
    ASSERT_TRUE(pf::MainLoop::runUntil(
        [&] {
          laid = pageValue(*web, measure);
          return laid && laid->string("shown") == pf::fromUTF16(c.original);
        },
        10))
        << c.name;
    auto box = [&](const char* key) {
      std::vector<double> out;
      if (const pf::Value* v = laid->find(key); v && v->asArray())
        for (const auto& n : *v->asArray()) out.push_back(n.asDouble().value_or(0));
      return out;
    };
    auto line = box("line"), panel = box("panel"), original = box("original"),
         replacement = box("replacement");
    ASSERT_EQ(line.size(), 4u) << c.name;
    ASSERT_EQ(original.size(), 4u) << c.name;
    ASSERT_EQ(replacement.size(), 4u) << c.name;
    for (const auto* part : {&original, &replacement}) {
      // Inside the line (which cuts off what overflows it) and inside the card.
      EXPECT_GE((*part)[0], line[0] - 0.5) << c.name;
      EXPECT_LE((*part)[2], line[2] + 0.5) << c.name;
      EXPECT_LE((*part)[3], line[3] + 0.5) << c.name;
      EXPECT_LE((*part)[2], panel[2]) << c.name;
      EXPECT_GT((*part)[2] - (*part)[0], 4) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessaly::testing
