// Fix flashes: measured boxes, one window per flash, the fade on the virtual clock, and the
// badge pulse when nothing can be shown.
#include <gtest/gtest.h>

#include "OverlayFixture.h"

namespace tessaly::testing {
namespace {

using pf::CGRectMake;

class FlashTest : public OverlayTest {
 protected:
  void SetUp() override {
    field = follow(u"Teh cat sat on teh mat.", {suggestionAt("a", 0, u"Teh", u"The")});
    fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
    controller->refresh();
    takeLines();
  }
  std::shared_ptr<FlashView> view(std::size_t i) {
    return std::dynamic_pointer_cast<FlashView>(controller->flashes.at(i)->contentView());
  }
  std::shared_ptr<FocusedField> field;
};

TEST_F(FlashTest, AFlashIsDrawnAfterAPauseInOneWindowOverItsBoxes) {
  controller->flash(field, {{0, 3}, {15, 3}});
  clock->advance(0.19);
  EXPECT_TRUE(controller->flashes.empty());
  clock->advance(0.02);
  ASSERT_EQ(controller->flashes.size(), 1u);
  auto window = controller->flashes[0];
  // "Teh" and "teh" on screen: (104, 750, 24, 16) and (224, 750, 24, 16); the window is their
  // union grown by 2 pt.
  EXPECT_EQ(window->frame(), CGRectMake(102, 748, 148, 20));
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->orderFrontRegardlessCount(), 1);
  EXPECT_TRUE(window->ignoresMouseEvents());
  EXPECT_FALSE(window->isOpaque());
  EXPECT_EQ(window->level(), 3);
  EXPECT_EQ(window->collectionBehavior(), 265u);
  ASSERT_EQ(view(0)->boxes.size(), 2u);
  EXPECT_EQ(view(0)->boxes[0], CGRectMake(2, 2, 24, 16));
  EXPECT_EQ(view(0)->boxes[1], CGRectMake(122, 2, 24, 16));
  EXPECT_EQ(view(0)->drawnShapes().size(), 2u);
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{"[every-app] flash in com.example.notes: 2 box(es) for 2 change(s), "
                                     "at 104,750 144x16"});
}

TEST_F(FlashTest, SmallBoxesAreWidenedAndHeightenedKeepingTheirTopLeft) {
  sim.field->setParamHook(
      [](std::string_view name, const platform::ax::Value& p) -> std::optional<platform::sim::Answer> {
        if (name == "AXBoundsForRange" && p.range() && p.range()->location == 4)
          return platform::sim::Answer::of(platform::ax::Value(CGRectMake(100, 200, 2, 10)));
        return std::nullopt;
      });
  controller->flash(field, {{4, 1}});
  clock->advance(0.2);
  ASSERT_EQ(controller->flashes.size(), 1u);
  // Screen (100, 690, 2, 10) becomes (100, 686, 6, 14): the top stays at 700.
  EXPECT_EQ(controller->flashes[0]->frame(), CGRectMake(98, 684, 10, 18));
  EXPECT_EQ(view(0)->boxes[0], CGRectMake(2, 2, 6, 14));
}

TEST_F(FlashTest, OnlyTheFirstFiftyRangesAreMeasuredAndEmptyOnesAreSkipped) {
  // Sixty one-letter words over three lines, all inside the field.
  std::u16string text;
  for (int line = 0; line < 3; ++line) {
    for (int i = 0; i < 20; ++i) text += u"a ";
    text += u"\n";
  }
  sim.store->setText(text);
  std::vector<CFRange> ranges;
  for (int i = 0; i < 60; ++i) ranges.push_back({(i / 20) * 41 + (i % 20) * 2, 1});
  ranges[3].length = 0;
  controller->flash(field, ranges);
  clock->advance(0.2);
  ASSERT_EQ(controller->flashes.size(), 1u);
  EXPECT_EQ(view(0)->boxes.size(), 49u);
  auto got = takeLines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("[every-app] flash in com.example.notes: 49 box(es) for 60 change(s), at ", 0), 0u);
}

TEST_F(FlashTest, FlashesFadeAtTheirOwnTimeAndAScrollEndsThem) {
  controller->flash(field, {{0, 3}});
  clock->advance(1.0);
  controller->flash(field, {{15, 3}});
  clock->advance(0.2);
  ASSERT_EQ(controller->flashes.size(), 2u);
  auto first = controller->flashes[0], second = controller->flashes[1];
  // The first: shown at 0.2, fades from 4.6 over 0.6 s, gone at 5.2.
  clock->advance(4.6 - 1.2 - 0.01);
  EXPECT_TRUE(first->animations().empty());
  clock->advance(0.02);
  ASSERT_EQ(first->animations().size(), 1u);
  EXPECT_EQ(first->animations()[0].duration, 0.6);
  EXPECT_EQ(first->alphaValue(), 0);
  EXPECT_EQ(controller->flashes.size(), 2u);
  clock->advance(0.6);
  EXPECT_EQ(controller->flashes.size(), 1u);
  EXPECT_FALSE(first->isVisible());
  EXPECT_EQ(controller->flashes[0], second);
  EXPECT_TRUE(second->animations().empty());
  clock->advance(1.0);
  EXPECT_TRUE(controller->flashes.empty());

  // A scroll 1 s after a flash ends it at once; its fade step later finds nothing to do.
  controller->flash(field, {{0, 3}});
  clock->advance(1.2);
  ASSERT_EQ(controller->flashes.size(), 1u);
  auto third = controller->flashes[0];
  ak::Event::setMouseLocation({300, 600});
  ak::EventMonitor::deliverGlobal(ak::Event::scroll({300, 600}, 0, -3, true));
  EXPECT_TRUE(controller->flashes.empty());
  EXPECT_FALSE(third->isVisible());
  clock->advance(4.0);
  EXPECT_TRUE(third->animations().empty());
}

TEST_F(FlashTest, NothingToShowPulsesTheBadgeOnceItsPageHasLoaded) {
  engine->currentTier = FieldTier::text;
  controller->flash(field, {{0, 3}});
  clock->advance(0.2);
  EXPECT_TRUE(controller->flashes.empty());
  auto scripts = web(controller->badge)->evaluatedScripts();
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "__overlay.pulse && __overlay.pulse(); 0"), 0);
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{"[every-app] flash in com.example.notes: badge pulse (1 change(s), "
                                     "positions false, text true, 0 box(es) measured, view 608x382)"});
  loaded(controller->badge);
  engine->currentTier = FieldTier::positions;
  controller->flash(field, {{0, 0}});
  clock->advance(0.2);
  scripts = web(controller->badge)->evaluatedScripts();
  EXPECT_EQ(scripts.back(), "__overlay.pulse && __overlay.pulse(); 0");
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{"[every-app] flash in com.example.notes: badge pulse (1 change(s), "
                                     "positions true, text true, 0 box(es) measured, view 608x382)"});
  // Without a field to measure against, the view is the zero rectangle grown: 8 x 12.
  checker->field.reset();
  controller->flash(field, {{0, 3}});
  clock->advance(0.2);
  auto got = takeLines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "[every-app] flash in com.example.notes: badge pulse (1 change(s), positions true, text true, "
            "1 box(es) measured, view 8x12)");
}

// A fix-all over a long document flashes the fixes written last, most of which lie far off
// screen: only the ranges near the shown lines are measured, up to the first one past the view
// on each side, and the flash is the one the shown fixes get when every range is measured.
TEST_F(FlashTest, OnlyRangesNearTheShownTextAreMeasured) {
  // 1,500 lines of 25 characters, a misspelt word at column 14 of each.
  constexpr std::int64_t kLine = 25;
  std::u16string text;
  for (int k = 0; k < 1500; ++k) text += u"a line with a wrod in it\n";
  auto word = [&](std::int64_t line) { return CFRange{line * kLine + 14, 4}; };
  // Scrolled down to line 700 (lines are 16 pt), showing lines 700 to 722 whole.
  sim.store->setText(text);
  auto layout = sim.field->layout();
  layout.scroll = {0, 700 * 16.0};
  sim.field->setLayout(layout);
  sim.field->setGetHook([](std::string_view name) -> std::optional<platform::sim::Answer> {
    if (name != "AXVisibleCharacterRange") return std::nullopt;
    return platform::sim::Answer::of(platform::ax::Value(CFRange{700 * kLine, 23 * kLine}));
  });
  // Where the layout puts `count` characters from `column` of a line (8 x 16 pt each).
  auto at = [](std::int64_t line, std::int64_t column, std::int64_t count) {
    return CGRectMake(104 + 8.0 * column, 134 + 16.0 * (line - 700), 8.0 * count, 16);
  };

  struct Case {
    std::string name;
    std::vector<CFRange> ranges;
    std::vector<pf::CGRect> flashed;  // where the boxes shown are, in the order of the ranges
    std::int64_t measuredAtMost;      // lines measured (a line query and a box each)
  };
  std::vector<Case> cases;
  {
    // Written from the end backwards: the first fifty are far below the view.
    Case c{"far below", {}, {}, 0};
    for (std::int64_t k = 1499; k >= 1300; --k) c.ranges.push_back(word(k));
    cases.push_back(c);
  }
  {
    // Every third line from 850 up to 550: of the first fifty, 721 down to 703 are shown.
    Case c{"through the view", {}, {}, 9};
    for (std::int64_t k = 850; k >= 550; k -= 3) c.ranges.push_back(word(k));
    for (std::int64_t k = 721; k >= 703; k -= 3) c.flashed.push_back(at(k, 14, 4));
    cases.push_back(c);
  }
  {
    // Above the view: one change running from line 690 into the view, two words above it. Its
    // lines are shown from 699 on, each up to its last letter.
    Case c{"into the view",
           {word(650), {690 * kLine, 12 * kLine + 5}, word(680)},
           {at(699, 0, 24), at(700, 0, 24), at(701, 0, 24), at(702, 0, 5)},
           14};
    cases.push_back(c);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller->clearFlashes();
    takeLines();
    desktop->resetRequestCounts();
    controller->flash(field, c.ranges);
    clock->advance(0.2);
    EXPECT_LE(desktop->requestCount("AXLineForIndex"), c.measuredAtMost);
    EXPECT_LE(desktop->requestCount("AXBoundsForRange"), c.measuredAtMost);
    std::vector<std::string> got;
    for (const auto& line : takeLines())
      if (line.find("] flash in ") != std::string::npos) got.push_back(line);
    ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
    if (c.flashed.empty()) {
      EXPECT_TRUE(controller->flashes.empty());
      EXPECT_NE(got[0].find(": badge pulse ("), std::string::npos) << got[0];
      continue;
    }
    ASSERT_EQ(controller->flashes.size(), 1u);
    auto frame = controller->flashes[0]->frame();
    std::vector<pf::CGRect> wanted;
    for (const auto& box : c.flashed)
      wanted.push_back(OverlayController::cocoa(box).offsetBy(-frame.minX(), -frame.minY()));
    EXPECT_EQ(view(0)->boxes, wanted);
    EXPECT_EQ(got[0].rfind("[every-app] flash in com.example.notes: " + std::to_string(wanted.size()) +
                               " box(es) for " + std::to_string(c.ranges.size()) + " change(s), at ",
                           0),
              0u)
        << got[0];
  }
}

TEST_F(FlashTest, AFlashForAGoneControllerDoesNothing) {
  controller->flash(field, {{0, 3}});
  controller->stop();
  controller.reset();
  clock->advance(1);
  EXPECT_TRUE(takeLines().empty());
}

}  // namespace
}  // namespace tessaly::testing
