// Following the other application: the follow timer's tick and scroll following on the
// virtual clock, with the measurement on its own queue.
#include <gtest/gtest.h>

#include "OverlayFixture.h"

namespace tessaly::testing {
namespace {

using pf::CGRectMake;

class ScrollTest : public OverlayTest {
 protected:
  void SetUp() override {
    field = follow(u"Teh cat sat on teh mat.",
                   {suggestionAt("a", 0, u"Teh", u"The"), suggestionAt("b", 15, u"teh")});
    fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
    sim.store->setSelection({8, 0});
    controller->refresh();
    takeLines();
  }
  // Inside the mark region (screen (100, 400, 600, 370)).
  void pointerInside() { ak::Event::setMouseLocation({300, 600}); }
  // Runs one measurement with the given answer (Accessibility coordinates) to its end.
  void measure(std::optional<pf::CGRect> answer) {
    controller->anchorQuery = [answer] { return answer; };
    controller->scrollTick();
    ASSERT_TRUE(controller->measuring);
    ASSERT_TRUE(clock->runUntil([&] { return !controller->measuring; }));
  }
  std::shared_ptr<FocusedField> field;
};

TEST_F(ScrollTest, ScrollsOutsideTheMarkRegionChangeNothing) {
  controller->flash(field, {{0, 3}});
  clock->advance(0.3);
  ASSERT_EQ(controller->flashes.size(), 1u);
  ak::Event::setMouseLocation({1300, 100});
  scroll();
  EXPECT_FALSE(controller->scrollTimer);
  EXPECT_FALSE(controller->scrollSettle);
  EXPECT_EQ(controller->flashes.size(), 1u);
  pointerInside();
  scroll();
  EXPECT_TRUE(controller->flashes.empty());
  EXPECT_TRUE(controller->scrollTimer);
  EXPECT_EQ(controller->scrollTimer->interval(), 1.0 / 60);
  EXPECT_EQ(controller->scrollView, CGRectMake(100, 400, 600, 370));  // the mark region itself
}

TEST_F(ScrollTest, WhichScrollsAreFollowed) {
  pointerInside();
  // No marks and no card outside a paged document: not followed.
  checker->suggestions.clear();
  controller->refresh();
  ASSERT_TRUE(controller->wordBoxes.empty());
  scroll();
  EXPECT_FALSE(controller->scrollTimer);
  // A card keeps it followed even without marks.
  controller->openCard(suggestionAt("a", 0, u"Teh"), false);
  scroll();
  EXPECT_TRUE(controller->scrollTimer);
  EXPECT_FALSE(controller->marksHidden);
  controller->endScroll();
  // Outside the positions tier, not followed.
  engine->currentTier = FieldTier::text;
  scroll();
  EXPECT_FALSE(controller->scrollTimer);
  // A paged document with a known page frame: always followed, marks faded at once.
  fields->paged[sim.element()] = true;
  controller->closePopup();
  controller->refresh();
  ASSERT_TRUE(controller->focusedPage);
  scroll();
  EXPECT_TRUE(controller->scrollTimer);
  EXPECT_TRUE(controller->marksHidden);
  ASSERT_FALSE(controller->underlineWindow->animations().empty());
  EXPECT_EQ(controller->underlineWindow->animations().back().duration, 0.1);
  EXPECT_EQ(controller->underlineWindow->alphaValue(), 0);
}

TEST_F(ScrollTest, TheScrollEndsAfterTheSettleTimeAndEveryEventRestartsIt) {
  struct Case {
    bool precise;
    double settle;
  };
  for (const auto& c : {Case{true, 0.15}, Case{false, 0.25}}) {
    pointerInside();
    scroll(c.precise);
    clock->advance(c.settle - 0.05);
    scroll(c.precise);  // pushes the end back
    clock->advance(c.settle - 0.05);
    EXPECT_TRUE(controller->scrollTimer) << c.settle;
    clock->advance(0.06);
    EXPECT_FALSE(controller->scrollTimer) << c.settle;
    EXPECT_FALSE(controller->scrollSettle);
    EXPECT_FALSE(controller->scrollView);
  }
}

TEST_F(ScrollTest, SlowApplicationsAreMarkedByTheirMedianMeasurement) {
  struct Case {
    std::vector<std::int64_t> ms;
    bool slow;
  };
  const Case cases[] = {{{40, 20, 36}, true}, {{30, 34, 50}, false}, {{90, 90}, false}};
  for (const auto& c : cases) {
    controller->slowToFollow.clear();
    controller->scrollMeasures.clear();
    controller->showMarksAfterScroll(false);
    takeLines();
    for (auto ms : c.ms) controller->measured(ms, field);
    EXPECT_EQ(controller->slowToFollow.count("com.example.notes") == 1, c.slow);
    EXPECT_EQ(controller->marksHidden, c.slow);
    auto got = takeLines();
    if (c.slow) {
      EXPECT_EQ(got, std::vector<std::string>{"[every-app] scroll follow in com.example.notes: slow (median "
                                              "36 ms), marks hidden while scrolling"});
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  // A slow application has its marks faded at the start of every later scroll.
  controller->slowToFollow.insert("com.example.notes");
  controller->showMarksAfterScroll(false);
  pointerInside();
  scroll();
  EXPECT_TRUE(controller->marksHidden);
}

TEST_F(ScrollTest, TheEndOfAScrollIsLogged) {
  pointerInside();
  scroll();
  for (std::int64_t ms : {12, 5, 30, 8}) controller->scrollMeasures.push_back(ms);
  controller->endScroll();
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{"[every-app] scroll follow in com.example.notes: 4 measurement(s), "
                                     "median 12 ms, max 30 ms, hidden false"});
  EXPECT_TRUE(controller->scrollMeasures.empty());
}

TEST_F(ScrollTest, MeasuredMovesShiftEverythingAndSmallOnesAreIgnored) {
  ASSERT_TRUE(controller->anchor);
  pf::CGRect start = controller->anchor->rect;  // screen box of the "T" of "Teh"
  pf::CGRect word = controller->wordBoxes[0].rect;
  pointerInside();
  scroll();
  // The anchor's Accessibility box is (104, 134, 8, 16).
  measure(CGRectMake(104.4, 134.3, 8, 16));
  EXPECT_EQ(controller->anchor->rect, start);
  EXPECT_EQ(controller->underlines->offset, (pf::CGPoint{0, 0}));
  measure(CGRectMake(104, 124, 8, 16));  // 10 pt up on screen
  EXPECT_EQ(controller->anchor->rect, start.offsetBy(0, 10));
  EXPECT_EQ(controller->wordBoxes[0].rect, word.offsetBy(0, 10));
  EXPECT_EQ(controller->underlines->offset, (pf::CGPoint{0, 10}));
  EXPECT_EQ(controller->underlines->marks->position(), (pf::CGPoint{0, 10}));
  measure(CGRectMake(104.6, 124, 8, 16));
  EXPECT_NEAR(controller->underlines->offset.x, 0.6, 1e-9);
  // Answers without area, or for a field no longer followed, are dropped.
  measure(CGRectMake(200, 200, 0, 16));
  measure(std::nullopt);
  EXPECT_NEAR(controller->underlines->offset.x, 0.6, 1e-9);
  EXPECT_EQ(controller->scrollMeasures.size(), 5u);
}

TEST_F(ScrollTest, AnAnchorRedrawnMeanwhileVoidsTheAnswer) {
  pointerInside();
  scroll();
  controller->anchorQuery = [] { return std::optional<pf::CGRect>(CGRectMake(104, 100, 8, 16)); };
  controller->scrollTick();
  controller->anchor->range = {15, 1};  // redrawn for another suggestion before the answer
  ASSERT_TRUE(clock->runUntil([&] { return !controller->measuring; }));
  EXPECT_EQ(controller->underlines->offset, (pf::CGPoint{0, 0}));
  // One job at a time: a tick while measuring starts nothing.
  controller->anchor->range = {0, 1};
  controller->scrollTick();
  EXPECT_TRUE(controller->measuring);
  controller->anchorQuery = [] { return std::optional<pf::CGRect>(CGRectMake(0, 0, 1, 1)); };
  controller->scrollTick();
  ASSERT_TRUE(clock->runUntil([&] { return !controller->measuring; }));
  EXPECT_EQ(controller->underlines->offset, (pf::CGPoint{0, 34}));
}

TEST_F(ScrollTest, AnOpenCardMovesWithTheText) {
  controller->openCard(checker->suggestions[0], false);
  auto before = controller->popup->panel->frame().origin;
  controller->shift({3, -7});
  auto after = controller->popup->panel->frame().origin;
  EXPECT_EQ(after.x, before.x + 3);
  EXPECT_EQ(after.y, before.y - 7);
  controller->shift({0, 0});
  EXPECT_EQ(controller->popup->panel->frame().origin, after);
}

TEST_F(ScrollTest, PageBadgesHideWhenTooLittleOfTheirBoxShowsAndComeBack) {
  auto panel = controller->badge;
  controller->refresh();
  ASSERT_TRUE(panel->panel->isVisible());
  pf::CGRect view = CGRectMake(0, 100, 1000, 500);
  pf::CGRect page = CGRectMake(100, 300, 600, 200);
  // Moved so that 33 pt remain (26 + 8 = 34 needed): hidden and remembered.
  auto moved = controller->moveBadge(*panel, page, {0, -367}, view);
  EXPECT_EQ(moved, page.offsetBy(0, -367));
  EXPECT_FALSE(panel->panel->isVisible());
  EXPECT_TRUE(controller->scrollHidden.count(panel.get()));
  // Back with 34 pt: shown at the corner of its visible part, centred (34 < 26 + 12).
  moved = controller->moveBadge(*panel, *moved, {0, 1}, view);
  EXPECT_TRUE(panel->panel->isVisible());
  EXPECT_FALSE(controller->scrollHidden.count(panel.get()));
  EXPECT_EQ(panel->panel->frame().origin, (pf::CGPoint{700 - 26 - 6, 100 + 17 - 13}));
  // Plenty visible: 6 pt above the bottom of the visible part.
  controller->moveBadge(*panel, page, {0, 0}, view);
  EXPECT_EQ(panel->panel->frame().origin, (pf::CGPoint{668, 306}));
  // A badge hidden for another reason stays hidden.
  panel->hide();
  controller->moveBadge(*panel, page, {0, 0}, view);
  EXPECT_FALSE(panel->panel->isVisible());
  EXPECT_FALSE(controller->moveBadge(*panel, std::nullopt, {0, 5}, view));
}

TEST_F(ScrollTest, AtTheEndACardWhoseWordLeftTheAreaCloses) {
  struct Case {
    double dy;  // how far the word moved (screen) before the end
    bool kept;
  };
  for (const auto& c : {Case{0, true}, Case{-1000, false}}) {
    controller->openCard(checker->suggestions[0], true);
    pointerInside();
    scroll();
    // The redraw at the end measures afresh: scroll the text itself in the other application.
    auto layout = sim.field->layout();
    layout.scroll = {0, -c.dy};
    sim.field->setLayout(layout);
    clock->advance(0.2);
    EXPECT_FALSE(controller->scrollTimer);
    EXPECT_EQ(controller->popupView == "card", c.kept) << c.dy;
    layout.scroll = {0, 0};
    sim.field->setLayout(layout);
    controller->refresh();
  }
}

TEST_F(ScrollTest, TheFollowTickRedrawsOrHandsChangedTextToTheChecker) {
  ASSERT_TRUE(controller->timer);
  controller->underlines->moveMarks({0, 5});
  clock->advance(0.5);
  // Unchanged text: redrawn from fresh boxes (the marks' offset is back to 0).
  EXPECT_EQ(controller->underlines->offset, (pf::CGPoint{0, 0}));
  EXPECT_EQ(controller->badge->panel->frame().origin, (pf::CGPoint{668, 406}));
  // Typed text: the checker gets the field and takes the new text.
  sim.store->setText(u"Teh cat sat on teh mat. More");
  clock->advance(0.5);
  EXPECT_EQ(checker->text, u"Teh cat sat on teh mat. More");
  // While a scroll is followed the tick does nothing.
  pointerInside();
  checker->suggestions = {suggestionAt("a", 0, u"Teh")};
  controller->refresh();
  scroll();
  ASSERT_TRUE(controller->scrollSettle);
  controller->underlines->moveMarks({0, 5});
  controller->follow();
  EXPECT_EQ(controller->underlines->offset, (pf::CGPoint{0, 5}));
}

// Nothing changed: the tick reads the text, asks about one character or the field's size (in
// turns), and redraws nothing. A scroll, a moved window and a resized field are each seen within
// two ticks.
TEST_F(ScrollTest, AnUnchangedTickDrawsNothingAndAsksLittle) {
  clock->advance(0.5);  // the first tick draws and remembers what it saw
  struct Case {
    const char* what;
    std::function<void()> change;
    bool redrawn;
  };
  auto layout = sim.field->layout();
  std::vector<Case> cases = {
      {"nothing", [] {}, false},
      {"nothing again", [] {}, false},
      {"scrolled",
       [&] {
         layout.scroll = {0, 16};
         sim.field->setLayout(layout);
       },
       true},
      {"nothing after the scroll", [] {}, false},
      {"window moved", [&] { sim.field->setFrame(CGRectMake(120, 140, 600, 370)); }, true},
      {"field grew", [&] { sim.field->setFrame(CGRectMake(120, 140, 700, 400)); }, true},
      {"settled", [] {}, false},
  };
  for (const auto& c : cases) {
    c.change();
    controller->underlines->moveMarks({0, 5});
    for (int tick = 0; tick < 2; ++tick) {
      auto displays = controller->badge->panel->displayCount();
      desktop->resetRequestCounts();
      clock->advance(0.5);
      if (controller->underlines->offset == pf::CGPoint{0, 0}) break;
      // The text itself (which the accessibility bus's side keeps until the application says
      // it changed), then one character's box or the field's size.
      auto text = desktop->requestCount("AXValue") + desktop->requestCount("AXNumberOfCharacters");
      EXPECT_LE(text, 3) << c.what;
      EXPECT_LE(desktop->requestCount() - text, 1) << c.what;
      EXPECT_EQ(controller->badge->panel->displayCount(), displays) << c.what;
    }
    bool redrawn = controller->underlines->offset == pf::CGPoint{0, 0};
    EXPECT_EQ(redrawn, c.redrawn) << c.what;
    controller->underlines->moveMarks({0, -controller->underlines->offset.y});
  }
}

}  // namespace
}  // namespace tessaly::testing
