// Underlines: which suggestions get marks, the boxes measured for them, the underline window,
// and the Word rules (tables, cells and the word check).
#include <gtest/gtest.h>

#include <set>

#include "OverlayFixture.h"
#include "every-app/RectMath.h"

namespace tessaly::testing {
namespace {

using pf::CGRectMake;
namespace sim = platform::sim;

// The plain text area lays characters out 8 pt wide and 16 pt high from (104, 134); line k
// starts at y 134 + 16 k.
pf::CGRect charBox(std::int64_t column, std::int64_t line = 0, std::int64_t count = 1) {
  return CGRectMake(104 + 8.0 * column, 134 + 16.0 * line, 8.0 * count, 16);
}

class UnderlineTest : public OverlayTest {
 protected:
  // Every "AXBoundsForRange" the field is asked, in order.
  std::vector<CFRange> asked;
  void countBoxes(std::function<std::optional<std::optional<pf::CGRect>>(CFRange)> answer = nullptr) {
    sim.field->setParamHook(
        [this, answer](std::string_view name,
                       const platform::ax::Value& parameter) -> std::optional<sim::Answer> {
          if (name != "AXBoundsForRange") return std::nullopt;
          auto range = parameter.range();
          if (!range) return std::nullopt;
          asked.push_back(*range);
          if (!answer) return std::nullopt;
          auto box = answer(*range);
          if (!box) return std::nullopt;
          if (!*box) return sim::Answer::failure(platform::ax::kAXErrorNoValue);
          return sim::Answer::of(platform::ax::Value(**box));
        });
  }
  // The field scrolled down to its line 700 (lines are 16 px), saying it shows [shownAt, shownEnd).
  void scrolledToLine700(std::int64_t shownAt, std::int64_t shownEnd) {
    auto layout = sim.field->layout();
    layout.scroll = {0, 700 * 16.0};
    sim.field->setLayout(layout);
    sim.field->setGetHook([shownAt, shownEnd](std::string_view name) -> std::optional<sim::Answer> {
      if (name != "AXVisibleCharacterRange") return std::nullopt;
      return sim::Answer::of(platform::ax::Value(CFRange{shownAt, shownEnd - shownAt}));
    });
  }
};

TEST_F(UnderlineTest, MarksAreDrawnForSuggestionsNearTheVisibleRegion) {
  std::u16string text = u"Teh cat sat on teh mat.";
  for (int i = 0; i < 60; ++i) text += u"\nline";
  text += u"\nfar wrod";
  auto far = static_cast<std::int64_t>(text.size()) - 4;
  auto field = follow(
      text, {suggestionAt("a", 0, u"Teh"), suggestionAt("b", 15, u"teh"), suggestionAt("c", far, u"wrod")});
  controller->drawUnderlines(checker->suggestions, text);
  // Region: the visible frame (100, 130, 600, 370) grown 4 and 6 pt: screen (96, 394, 608, 382).
  EXPECT_EQ(controller->underlineArea, CGRectMake(96, 394, 608, 382));
  EXPECT_EQ(controller->underlineWindow->frame(), CGRectMake(96, 394, 608, 382));
  EXPECT_TRUE(controller->underlineWindow->isVisible());
  ASSERT_EQ(controller->wordBoxes.size(), 2u);
  EXPECT_EQ(controller->wordBoxes[0].id, "a");
  EXPECT_EQ(controller->wordBoxes[0].rect, OverlayController::cocoa(charBox(0, 0, 3)));
  EXPECT_EQ(controller->wordBoxes[1].id, "b");
  // Line rectangles: window coordinates, one point lower and taller.
  ASSERT_EQ(controller->underlines->lines().size(), 2u);
  EXPECT_EQ(controller->underlines->lines()[0], CGRectMake(8, 750 - 394 - 1, 24, 17));
  // The anchor is the first character of the first suggestion.
  ASSERT_TRUE(controller->anchor);
  EXPECT_EQ(controller->anchor->range, (CFRange{0, 1}));
  EXPECT_EQ(controller->anchor->rect, OverlayController::cocoa(charBox(0)));
  ASSERT_TRUE(controller->anchorQuery);
  EXPECT_EQ((*controller->anchorQuery)(), charBox(0));
  EXPECT_EQ(field->text(), text);
}

// Answers to a check come many a second and each rebuild draws the marks again: the same marks
// in the same place leave the window and its layers alone, while marks moved by a scroll, new
// marks and marks gone are drawn.
TEST_F(UnderlineTest, TheSameMarksAreNotDrawnAgain) {
  std::u16string text = u"Teh cat sat on teh mat.";
  follow(text, {suggestionAt("a", 0, u"Teh")});
  controller->drawUnderlines(checker->suggestions, text);
  ASSERT_EQ(controller->underlines->lines().size(), 1u);
  auto changes = [&] {
    return controller->underlines->bars->changeCount() + controller->underlines->marks->changeCount();
  };
  auto before = changes();
  auto displays = controller->underlineWindow->displayCount();
  controller->drawUnderlines(checker->suggestions, text);
  EXPECT_EQ(changes(), before);
  EXPECT_EQ(controller->underlineWindow->displayCount(), displays);
  EXPECT_TRUE(controller->underlineWindow->isVisible());

  // Moved by scroll following: drawn afresh where the word is.
  controller->underlines->moveMarks({0, 16});
  before = changes();
  controller->drawUnderlines(checker->suggestions, text);
  EXPECT_GT(changes(), before);
  EXPECT_EQ(controller->underlines->offset, (pf::CGPoint{0, 0}));
  ASSERT_EQ(controller->underlines->lines().size(), 1u);

  // Another mark, then none: both shown.
  checker->suggestions.push_back(suggestionAt("b", 15, u"teh"));
  controller->drawUnderlines(checker->suggestions, text);
  EXPECT_EQ(controller->underlines->lines().size(), 2u);
  controller->drawUnderlines({}, text);
  EXPECT_FALSE(controller->underlineWindow->isVisible());
}

// A long document scrolled to line 700 with a mistake every seventh line: a draw asks about the
// marks near the shown lines only, so it costs the same however long the document is.
TEST_F(UnderlineTest, ADrawCostsTheMarksShownNotTheDocumentsLength) {
  struct Drawn {
    std::int64_t requests = 0;
    std::size_t boxes = 0;
    std::size_t marks = 0;
  };
  auto draw = [&](int lines) {
    std::u16string text;
    std::vector<Suggestion> mistakes;
    std::int64_t shownAt = 0, shownEnd = 0;
    for (int k = 0; k < lines; ++k) {
      if (k == 700) shownAt = static_cast<std::int64_t>(text.size());
      if (k == 723) shownEnd = static_cast<std::int64_t>(text.size());
      auto at = static_cast<std::int64_t>(text.size());
      text += u"a line with a wrod in it\n";
      if (k % 7 == 0) mistakes.push_back(suggestionAt("m" + std::to_string(k), at + 14, u"wrod"));
    }
    follow(text, mistakes);
    scrolledToLine700(shownAt, shownEnd);
    asked.clear();
    countBoxes();
    desktop->resetRequestCounts();
    controller->drawUnderlines(checker->suggestions, text);
    return Drawn{desktop->requestCount(), asked.size(), controller->wordBoxes.size()};
  };
  auto shorter = draw(1500), longer = draw(3000);
  EXPECT_GT(shorter.marks, 0u);
  EXPECT_EQ(shorter.marks, longer.marks);
  EXPECT_EQ(shorter.boxes, longer.boxes);
  EXPECT_EQ(shorter.requests, longer.requests);
  // About a hundred lines around the shown ones hold some fifteen mistakes, of 200.
  EXPECT_LT(shorter.boxes, 100u);
}

// Answers to a check redraw the marks many times a second over a text that did not move: a redraw
// measures one range afresh and takes the other boxes from the draw before, until the text
// scrolls, changes or the field is resized, when every mark is measured again where it is now.
TEST_F(UnderlineTest, ARedrawOverTheSameTextMeasuresOneRange) {
  std::u16string text = u"Teh cat sat on teh mat.\nA secnd line.\nA thrid line.";
  follow(text, {suggestionAt("a", 0, u"Teh"), suggestionAt("b", 15, u"teh"), suggestionAt("c", 26, u"secnd"),
                suggestionAt("d", 40, u"thrid")});
  countBoxes();
  controller->drawUnderlines(checker->suggestions, text);
  auto first = asked.size();
  ASSERT_EQ(controller->wordBoxes.size(), 4u);
  EXPECT_GE(first, 4u);
  auto where = [&](const std::string& id) {
    for (const auto& b : controller->wordBoxes)
      if (b.id == id) return b.rect;
    return pf::CGRect{};
  };
  EXPECT_EQ(where("d"), OverlayController::cocoa(charBox(2, 2, 5)));

  asked.clear();
  controller->drawUnderlines(checker->suggestions, text);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(controller->wordBoxes.size(), 4u);
  EXPECT_EQ(where("d"), OverlayController::cocoa(charBox(2, 2, 5)));

  // A new mark first: measured, and what was kept told good by one mark measured afresh.
  auto four = checker->suggestions;
  checker->suggestions.insert(checker->suggestions.begin(), suggestionAt("e", 4, u"cat"));
  asked.clear();
  controller->drawUnderlines(checker->suggestions, text);
  EXPECT_LE(asked.size(), 3u);
  EXPECT_EQ(controller->wordBoxes.size(), 5u);
  EXPECT_EQ(where("e"), OverlayController::cocoa(charBox(4, 0, 3)));
  EXPECT_EQ(where("d"), OverlayController::cocoa(charBox(2, 2, 5)));
  checker->suggestions = four;

  // Scrolled by a line: the first range and one more, measured afresh, tell that every box moved
  // by a line; the marks are drawn where their words are now without measuring each again.
  auto layout = sim.field->layout();
  layout.scroll = {0, 16};
  sim.field->setLayout(layout);
  asked.clear();
  controller->drawUnderlines(checker->suggestions, text);
  EXPECT_LE(asked.size(), 3u);
  EXPECT_EQ(where("d"), OverlayController::cocoa(charBox(2, 1, 5)));
  EXPECT_EQ(where("c"), OverlayController::cocoa(charBox(2, 0, 5)));
  EXPECT_EQ(where("a"), OverlayController::cocoa(charBox(0, -1, 3)));

  // Taller lines (another font, the same field): the boxes do not all move alike, so every mark
  // is measured again.
  layout.lineHeight = 20;
  sim.field->setLayout(layout);
  asked.clear();
  controller->drawUnderlines(checker->suggestions, text);
  EXPECT_GE(asked.size(), 4u);
  layout.lineHeight = 16;
  sim.field->setLayout(layout);
  controller->drawUnderlines(checker->suggestions, text);
  ASSERT_EQ(where("d"), OverlayController::cocoa(charBox(2, 1, 5)));

  // Typed at the end of the last line: the lines before it keep their boxes, the marks on it are
  // measured again.
  std::u16string typed = text + u"s";
  sim.store->setText(typed);
  checker->text = typed;
  asked.clear();
  controller->drawUnderlines(checker->suggestions, typed);
  ASSERT_FALSE(asked.empty());
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i].location, 38) << i;
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const CFRange& r) { return r.location == 40; }));
  EXPECT_EQ(where("d"), OverlayController::cocoa(charBox(2, 1, 5)));
  EXPECT_EQ(where("a"), OverlayController::cocoa(charBox(0, -1, 3)));

  // Another text (a word fixed before the marks): nothing kept is used.
  std::u16string fixed = u"The cat sat on teh mat.\nA secnd line.\nA thrid lines.";
  sim.store->setText(fixed);
  checker->text = fixed;
  checker->suggestions = {suggestionAt("c", 26, u"secnd")};
  asked.clear();
  controller->drawUnderlines(checker->suggestions, fixed);
  EXPECT_GE(asked.size(), 1u);
  EXPECT_EQ(where("c"), OverlayController::cocoa(charBox(2, 0, 5)));
}

// A mistake on every line of a long document scrolled to line 700: the marks are measured from
// the shown lines outwards, up to the first mark wholly outside the band on each side, so a draw
// asks about the marks it draws and two more, and draws every mark of the band.
TEST_F(UnderlineTest, MarksPastTheBandAreNotMeasured) {
  std::u16string text;
  std::vector<Suggestion> mistakes;
  std::int64_t shownAt = 0, shownEnd = 0;
  for (int k = 0; k < 1500; ++k) {
    if (k == 700) shownAt = static_cast<std::int64_t>(text.size());
    if (k == 723) shownEnd = static_cast<std::int64_t>(text.size());
    auto at = static_cast<std::int64_t>(text.size());
    text += u"a line with a wrod in it\n";
    mistakes.push_back(suggestionAt("m" + std::to_string(k), at + 14, u"wrod"));
  }
  follow(text, mistakes);
  scrolledToLine700(shownAt, shownEnd);
  countBoxes();
  controller->drawUnderlines(checker->suggestions, text);
  // The band: the region (382 pt high, lines 16 pt) and as much above and below it.
  std::set<std::string> drawn;
  for (const auto& b : controller->wordBoxes) drawn.insert(b.id);
  auto band = OverlayController::cocoa(CGRectMake(96, 124, 608, 382)).insetBy(0, -382);
  std::set<std::string> expected;
  for (int k = 0; k < 1500; ++k)
    if (intersects(OverlayController::cocoa(charBox(14, k - 700, 4)), band))
      expected.insert("m" + std::to_string(k));
  EXPECT_EQ(drawn, expected);
  std::set<std::int64_t> marksAsked;
  for (const auto& r : asked)
    if (r.length == 4) marksAsked.insert(r.location);
  EXPECT_LE(marksAsked.size(), expected.size() + 2);
  ASSERT_TRUE(controller->anchor);
  EXPECT_TRUE(intersects(controller->anchor->rect, controller->underlineArea));
}

TEST_F(UnderlineTest, SuggestionsThatNoLongerFitTheTextGetNoMark) {
  std::u16string text = u"Teh cat sat.";
  follow(text,
         {suggestionAt("past", 10, u"t.x"), suggestionAt("moved", 4, u"dog"), suggestionAt("neg", -1, u"T")});
  controller->drawUnderlines(checker->suggestions, text);
  EXPECT_TRUE(controller->wordBoxes.empty());
  EXPECT_FALSE(controller->anchor);
  EXPECT_FALSE(controller->underlineWindow->isVisible());
  // No targets: the window goes, the boxes and the anchor too.
  follow(text, {suggestionAt("a", 0, u"Teh")});
  controller->drawUnderlines(checker->suggestions, text);
  EXPECT_TRUE(controller->underlineWindow->isVisible());
  controller->drawUnderlines({}, text);
  EXPECT_FALSE(controller->underlineWindow->isVisible());
  EXPECT_TRUE(controller->wordBoxes.empty());
  EXPECT_FALSE(controller->anchorQuery);
}

TEST_F(UnderlineTest, ARangeOverTwoLinesGetsABoxPerLineWithoutTrailingBlanks) {
  std::u16string text = u"one two  \nthree four\n   \nend";
  auto field = follow(text);
  auto boxes = controller->markBoxes(*field, {4, 11}, text);  // "two  \nthree"
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], charBox(4, 0, 3));
  EXPECT_EQ(boxes[1], charBox(0, 1, 5));
  // Only blanks on the middle line: no box for it.
  boxes = controller->markBoxes(*field, {16, 11}, text);  // "four\n   \nen"
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], charBox(6, 1, 4));
  EXPECT_EQ(boxes[1], charBox(0, 3, 2));
}

TEST_F(UnderlineTest, ALineWalkThatFailsUsesTheFallbackForTheWholeRange) {
  std::u16string text = u"abc def\nghi";
  auto field = follow(text);
  sim.field->setParamHook(
      [](std::string_view name, const platform::ax::Value& p) -> std::optional<sim::Answer> {
        if (name == "AXLineForIndex" && p.integer() && *p.integer() >= 8) return sim::Answer::failure(-25212);
        return std::nullopt;
      });
  // The whole range spans two lines (32 pt high, twice a character's height): one joined box
  // from the first character to the last only when they share a line, else the first alone.
  auto boxes = controller->markBoxes(*field, {4, 6}, text);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], charBox(4));
  // Within one line the fallback measures the range as one piece.
  sim.field->setParamHook(
      [](std::string_view name, const platform::ax::Value&) -> std::optional<sim::Answer> {
        if (name == "AXLineForIndex") return sim::Answer::failure(-25212);
        return std::nullopt;
      });
  boxes = controller->markBoxes(*field, {4, 3}, text);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], charBox(4, 0, 3));
}

TEST_F(UnderlineTest, WhichPiecesAreMeasuredCharacterByCharacter) {
  std::u16string eighty(81, u'a');
  std::u16string text = u"x wrd " + eighty + u" \u05E9\u05DC\u05D5\u05DD end";
  auto field = follow(text);
  struct Case {
    const char* name;
    CFRange range;
    std::size_t requests;  // "AXBoundsForRange" requests, the whole box included
    std::size_t boxes;
  };
  auto rtl = static_cast<std::int64_t>(6 + eighty.size() + 1);
  const Case cases[] = {
      {"one character", {0, 1}, 1, 1},
      {"plausible word", {2, 3}, 1, 1},
      {"81 characters", {6, 81}, 1, 1},
      {"right to left", {rtl, 4}, 5, 1},
  };
  for (const auto& c : cases) {
    asked.clear();
    countBoxes();
    auto boxes = controller->pieceBoxes(*field, c.range, text);
    EXPECT_EQ(asked.size(), c.requests) << c.name;
    EXPECT_EQ(boxes.size(), c.boxes) << c.name;
  }
}

TEST_F(UnderlineTest, AnImplausiblyWideWholeBoxIsReplacedByCharacterRuns) {
  std::u16string text = u"ab hello there";
  auto field = follow(text);
  // 5 x 16 x 3 + 20 = 260: a 500-pt box for "hello" is a bad answer.
  countBoxes([](CFRange r) -> std::optional<std::optional<pf::CGRect>> {
    if (r.location == 3 && r.length == 5) return std::optional<pf::CGRect>(CGRectMake(128, 134, 500, 16));
    return std::nullopt;
  });
  auto boxes = controller->pieceBoxes(*field, {3, 5}, text);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], charBox(3, 0, 5));
  EXPECT_EQ(asked.size(), 6u);
  // The same whole box again: the cached runs, without asking per character.
  asked.clear();
  boxes = controller->pieceBoxes(*field, {3, 5}, text);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(boxes[0], charBox(3, 0, 5));
}

TEST_F(UnderlineTest, CharacterBoxesMergeIntoRunsWhenTheyTouch) {
  std::u16string text = u"abcd";
  auto field = follow(text);
  struct Case {
    double gap;
    std::size_t runs;
  };
  for (const auto& c : {Case{2, 2}, Case{1.5, 1}, Case{0, 1}}) {
    controller->runCache.clear();
    countBoxes([&](CFRange r) -> std::optional<std::optional<pf::CGRect>> {
      if (r.length == 4) return std::optional<pf::CGRect>(CGRectMake(0, 0, 900, 16));  // implausible
      // a and b touch; c starts `gap` after b; d touches c.
      double x[] = {0, 8, 16 + c.gap, 24 + c.gap};
      return std::optional<pf::CGRect>(CGRectMake(100 + x[r.location], 134, 8, 16));
    });
    auto boxes = controller->pieceBoxes(*field, {0, 4}, text);
    EXPECT_EQ(boxes.size(), c.runs) << c.gap;
  }
  // Boxes on another line never join.
  controller->runCache.clear();
  countBoxes([](CFRange r) -> std::optional<std::optional<pf::CGRect>> {
    if (r.length == 4) return std::optional<pf::CGRect>(CGRectMake(0, 0, 900, 16));
    return std::optional<pf::CGRect>(CGRectMake(100 + 8.0 * r.location, r.location < 2 ? 134 : 150, 8, 16));
  });
  EXPECT_EQ(controller->pieceBoxes(*field, {0, 4}, text).size(), 2u);
}

TEST_F(UnderlineTest, RunCacheAndWordChecksAreEmptiedPastTheirLimits) {
  std::u16string text = u"ab hello there";
  auto field = follow(text);
  countBoxes([](CFRange r) -> std::optional<std::optional<pf::CGRect>> {
    if (r.length == 5) return std::optional<pf::CGRect>(CGRectMake(128, 134, 500, 16));
    return std::nullopt;
  });
  for (int i = 0; i < 100; ++i) controller->runCache["k" + std::to_string(i)] = {};
  controller->pieceBoxes(*field, {3, 5}, text);
  EXPECT_EQ(controller->runCache.size(), 101u);  // 100 held: simply added
  controller->pieceBoxes(*field, {9, 5}, text);
  EXPECT_EQ(controller->runCache.size(), 1u);  // 101 held: emptied first
}

TEST_F(UnderlineTest, TrimmedAndRightToLeft) {
  struct Trim {
    std::u16string text;
    CFRange in, out;
  };
  const Trim trims[] = {
      {u"  ab \n", {0, 6}, {2, 2}},
      {u"   ", {0, 3}, {3, 0}},
      {u"ab", {1, 5}, {1, 5}},  // outside the text: unchanged
      {u"\u00A0x\u2028", {0, 3}, {1, 1}},
      {u" \xD83D\xDE00 ", {0, 4}, {1, 2}},
  };
  for (const auto& t : trims) EXPECT_EQ(OverlayController::trimmed(t.text, t.in), t.out);
  EXPECT_TRUE(OverlayController::hasRightToLeft(u"abc \u05D0"));
  EXPECT_TRUE(OverlayController::hasRightToLeft(u"\u0627\u0644"));
  EXPECT_TRUE(OverlayController::hasRightToLeft(u"\uFEFC"));
  EXPECT_FALSE(OverlayController::hasRightToLeft(u"abc \u00E9\u4E2D"));
}

// A Word document of our own: a page in a layout area, its body text area, and a table with
// one cell holding a text area.
struct WordField {
  std::shared_ptr<sim::Application> app;
  std::shared_ptr<sim::Element> body;
  std::shared_ptr<sim::Element> table;
  std::shared_ptr<sim::Element> cellText;
  std::shared_ptr<sim::TextStore> bodyText;
};

class WordTest : public UnderlineTest {
 protected:
  WordField makeWord(std::u16string bodyText, std::u16string cellText = u"cell words") {
    WordField w;
    w.app = desktop->addApplication("com.microsoft.Word", "Word");
    auto window = w.app->addWindow(CGRectMake(0, 25, 1200, 850), u"Doc");
    auto scroll = window->makeChild("AXScrollArea");
    scroll->setFrame(CGRectMake(0, 60, 1200, 800));
    auto layout = scroll->makeChild("AXLayoutArea");
    layout->setFrame(CGRectMake(0, 60, 1200, 800));
    auto page = layout->makeChild("AXGroup");
    page->setFrame(CGRectMake(100, 80, 800, 700));
    w.body = page->makeChild("AXTextArea");
    w.body->setFrame(CGRectMake(150, 130, 700, 400));
    w.bodyText = desktop->makeTextStore(std::move(bodyText));
    w.body->showText({w.bodyText});
    w.table = page->makeChild("AXTable");
    w.table->setFrame(CGRectMake(150, 140, 300, 30));
    auto row = w.table->makeChild("AXRow");
    auto cell = row->makeChild("AXCell");
    cell->setFrame(CGRectMake(150, 140, 100, 30));
    w.cellText = cell->makeChild("AXTextArea");
    w.cellText->setFrame(CGRectMake(150, 140, 100, 30));
    w.cellText->showText({desktop->makeTextStore(std::move(cellText))});
    desktop->activate(w.app);
    return w;
  }
  std::shared_ptr<FocusedField> focus(const WordField& w, const std::shared_ptr<sim::Element>& element) {
    w.app->setFocused(element);
    auto f = std::make_shared<FocusedField>(element->handle(), w.app->root()->handle(), w.app->pid(),
                                            w.app->bundleID());
    fields->paged[f->element] = true;
    fields->viewports[f->element] = CGRectMake(0, 60, 1200, 800);
    checker->field = f;
    return f;
  }
};

TEST_F(WordTest, MarksOnATableAreLeftOutOfTheBodyAndCutToTheCellInACell) {
  // Body text: line 0 at y 134 (x 154 + 8 i), line 1 at y 150; the table covers y 140..170.
  std::u16string text = u"Teh top line\nwrod next";
  auto w = makeWord(text);
  auto body = focus(w, w.body);
  checker->tables = {w.table->handle()};
  checker->text = text;
  takeLines();
  controller->drawUnderlines({suggestionAt("a", 0, u"Teh"), suggestionAt("b", 13, u"wrod")}, text);
  // Both boxes overlap the table by more than 1 x 1 pt: none drawn, both counted.
  EXPECT_TRUE(controller->wordBoxes.empty());
  EXPECT_EQ(controller->lastDropped, "2/0/0");
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{"[every-app] marks left out in Word: 2 box(es) on a table, 0 "
                                     "outside their cell, 0 word(s) not where Word has them"});
  controller->drawUnderlines({suggestionAt("a", 0, u"Teh"), suggestionAt("b", 13, u"wrod")}, text);
  EXPECT_TRUE(takeLines().empty());  // the same counts: no new line

  // In the cell: "cell words" at (154 + 8 i, 144); the cell ends at x 250, so "words" is cut.
  auto cell = focus(w, w.cellText);
  std::u16string cellText = u"cell words";
  controller->drawUnderlines({suggestionAt("c", 0, u"cell"), suggestionAt("d", 5, u"words")}, cellText);
  ASSERT_EQ(controller->wordBoxes.size(), 2u);
  EXPECT_EQ(controller->wordBoxes[0].rect, OverlayController::cocoa(CGRectMake(154, 144, 32, 16)));
  // A narrower cell text area: "cell" is cut to it (grown by 1 pt, so up to x 181) and "words"
  // falls wholly outside.
  w.cellText->setFrame(CGRectMake(150, 140, 30, 30));
  auto again = focus(w, w.cellText);
  controller->drawUnderlines({suggestionAt("c", 0, u"cell"), suggestionAt("d", 5, u"words")}, cellText);
  ASSERT_EQ(controller->wordBoxes.size(), 1u);
  EXPECT_EQ(controller->wordBoxes[0].rect, OverlayController::cocoa(CGRectMake(154, 144, 27, 16)));
  EXPECT_EQ(controller->lastDropped, "0/1/0");
  // Back to no drops: no line.
  takeLines();
  controller->drawUnderlines({suggestionAt("c", 0, u"cell")}, cellText);
  EXPECT_EQ(controller->lastDropped, "0/0/0");
  EXPECT_TRUE(takeLines().empty());
  (void)body;
  (void)cell;
  (void)again;
}

TEST_F(WordTest, TheWordCheckFindsWhereWordHasTheWord) {
  struct Case {
    std::u16string wordText;  // what Word shows
    std::string finding;
  };
  // The checked text has "cat" at 20; Word has something else there.
  const Case cases[] = {
      {u"aaaaaaaaaaaaaaaaaaaadogaaaaaaaaacataaaaaa", "12 characters away"},
      {u"aaaaaaaacataaaaaaaaadogaaaaaaaaaaaaaaaaaa", "-12 characters away"},
      {u"aaaaaaaaaaaaaaaaaaaadogaaaaaaaaaaaaaaaaaa", "not within 300 characters"},
  };
  for (const auto& c : cases) {
    auto w = makeWord(c.wordText);
    auto field = focus(w, w.body);
    auto s = suggestionAt("s", 20, u"cat");
    takeLines();
    EXPECT_FALSE(controller->wordIsThere(*field, s, static_cast<std::int64_t>(c.wordText.size())));
    EXPECT_EQ(takeLines(),
              std::vector<std::string>{"[every-app] word check in com.microsoft.Word: a 3-character mark "
                                       "at 20 isn't where Word has the word (3 characters there; the "
                                       "word is " +
                                       c.finding + ")"});
    // Stored: asked again, the answer comes at once and nothing is logged.
    EXPECT_FALSE(controller->wordIsThere(*field, s, static_cast<std::int64_t>(c.wordText.size())));
    EXPECT_TRUE(takeLines().empty());
  }
  // Word has the word where the mark is: true.
  auto w = makeWord(u"aaaaaaaaaaaaaaaaaaaacat");
  auto field = focus(w, w.body);
  EXPECT_TRUE(controller->wordIsThere(*field, suggestionAt("t", 20, u"cat"), 23));
  EXPECT_TRUE(controller->wordIsThere(*field, suggestionAt("e", 20, u""), 23));
}

TEST_F(WordTest, WordChecksAreEmptiedOnlyPastTwoThousand) {
  auto w = makeWord(u"aaaaaaaaaaaaaaaaaaaacat");
  auto field = focus(w, w.body);
  for (int i = 0; i < 2000; ++i) controller->wordChecks["k" + std::to_string(i)] = true;
  controller->wordIsThere(*field, suggestionAt("t", 20, u"cat"), 23);
  EXPECT_EQ(controller->wordChecks.size(), 2001u);
  controller->wordIsThere(*field, suggestionAt("u", 20, u"cat"), 23);
  EXPECT_EQ(controller->wordChecks.size(), 1u);
}

TEST_F(WordTest, AWordNotWhereWordHasItIsCountedAndNotDrawn) {
  std::u16string checked = u"Teh cat";
  auto w = makeWord(u"The dog");
  w.table->setFrame(CGRectMake(0, 0, 1, 1));
  auto field = focus(w, w.body);
  controller->drawUnderlines({suggestionAt("a", 0, u"Teh"), suggestionAt("b", 4, u"cat")}, checked);
  EXPECT_TRUE(controller->wordBoxes.empty());
  EXPECT_EQ(controller->lastDropped, "0/0/2");
  (void)field;
}

TEST_F(UnderlineTest, WithoutAScreenRegionAndBoxesStayConsistent) {
  ak::Screen::setScreens({});
  std::u16string text = u"Teh cat";
  follow(text, {suggestionAt("a", 0, u"Teh")});
  controller->drawUnderlines(checker->suggestions, text);
  ASSERT_EQ(controller->wordBoxes.size(), 1u);
  EXPECT_EQ(controller->wordBoxes[0].rect, CGRectMake(104, -150, 24, 16));
  EXPECT_EQ(controller->underlineArea, CGRectMake(96, -506, 608, 382));
}

}  // namespace
}  // namespace tessaly::testing
