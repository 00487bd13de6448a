// The selection state: its two shapes, clamping, the signature that keeps repeats away, the
// issues inside the selection, the card kept while it has the keyboard; and the geometry:
// anchor and caret rectangles, the coordinate spaces, the panel's screen and the line rectangles.
#include "quick-actions/QuickActionsFixture.h"

#include "platform/appkit/Workspace.h"

namespace tessaly::testing {
namespace {

using pf::Object;
using pf::Value;
using platform::sim::Answer;

// The element answers this selection, whatever its text holds.
void answerSelection(SimField& f, CFRange range) {
  f.field->setGetHook([range](std::string_view name) -> std::optional<Answer> {
    if (name == "AXSelectedTextRange") return Answer::of(platform::ax::Value(range));
    return std::nullopt;
  });
}

// Boxes of ranges come back through `box` (none: the request fails).
void answerBoxes(SimField& f, std::function<std::optional<CGRect>(CFRange)> box) {
  f.field->setParamHook(
      [box](std::string_view name, const platform::ax::Value& parameter) -> std::optional<Answer> {
        if (name != "AXBoundsForRange" || !parameter.range()) return std::nullopt;
        auto r = box(*parameter.range());
        if (!r) return Answer::failure(platform::ax::kAXErrorNoValue);
        return Answer::of(platform::ax::Value(*r));
      });
}

std::string rect(double left, double top, double width, double height) {
  return json(Value(Object{{"left", left}, {"top", top}, {"width", width}, {"height", height}}));
}

TEST_F(QuickActionsTest, SelectionIsClampedToTheText) {
  struct Case {
    CFRange selection;
    std::int64_t start, end;
    bool full;
  } cases[] = {
      {{4, 5}, 4, 6, true},
      {{10, 2}, 6, 6, false},
      {{-3, 5}, 0, 2, true},
      {{2, 0}, 2, 2, false},
  };
  for (const auto& c : cases) {
    platform::sim::ScopedDesktop fresh;
    auto f = makePlainTextArea(*fresh, u"hello!");
    answerSelection(f, c.selection);
    focus(f);
    load();
    qa->lastSent.clear();
    qa->fieldChanged(engine->field);
    auto sent = calls("selection");
    ASSERT_EQ(sent.size(), 1u) << c.selection.location;
    EXPECT_EQ(sent[0].integer("start"), c.start) << c.selection.location;
    EXPECT_EQ(sent[0].integer("end"), c.end) << c.selection.location;
    EXPECT_EQ(sent[0].find("bounds") != nullptr, c.full) << c.selection.location;
    EXPECT_EQ(qa->sentField, engine->field);
  }
}

TEST_F(QuickActionsTest, TheTwoShapesOfTheState) {
  auto f = notes(u"hello world");
  load();
  // A caret: the short shape.
  select(f, {3, 0});
  qa->fieldChanged(focus(f));
  // A selection: the full shape, anchored on its box, with the field's frame.
  select(f, {0, 5});
  qa->fieldChanged(engine->field);
  // A selection in a field whose frame cannot be read: the short shape again.
  f.field->setFrame(std::nullopt);
  select(f, {0, 4});
  qa->fieldChanged(engine->field);
  auto sent = calls("selection");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json(sent[0]), R"({"app":"Notes","end":3,"rect":null,"start":3,"text":"hello world"})");
  EXPECT_EQ(json(sent[1]), R"({"aiChat":false,"app":"Notes","bounds":)" + rect(100, 130, 600, 370) +
                               R"(,"end":5,"issues":[],"rect":)" + rect(104, 134, 40, 16) +
                               R"(,"singleLine":false,"start":0,"text":"hello world"})");
  EXPECT_EQ(json(sent[2]), R"({"app":"Notes","end":4,"rect":null,"start":0,"text":"hello world"})");
}

TEST_F(QuickActionsTest, OneLineRolesAndAIChatApplicationsAreTold) {
  ASSERT_FALSE(EVERY_APP_AI_CHAT().empty());
  auto f = notes(u"ask me", *EVERY_APP_AI_CHAT().begin());
  f.field->setRole("AXSearchField");
  select(f, {0, 3});
  load();
  qa->fieldChanged(focus(f));
  auto sent = calls("selection");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].boolean("singleLine"), true);
  EXPECT_EQ(sent[0].boolean("aiChat"), true);
  for (const char* role : {"AXTextField", "AXComboBox", "AXSearchField"}) EXPECT_TRUE(isOneLineRole(role));
  EXPECT_FALSE(isOneLineRole("AXTextArea"));
}

TEST_F(QuickActionsTest, UnreadableFieldsSendNull) {
  auto f = notes(u"hello");
  load();
  // No field at all, a field of tier none, a field whose selection cannot be read.
  qa->fieldChanged(nullptr);
  EXPECT_EQ(scripts(), std::vector<std::string>{"__native.selection(null); 0"});
  EXPECT_EQ(qa->lastSent, "none");
  qa->fieldChanged(nullptr);
  EXPECT_EQ(scripts().size(), 1u);  // "none" again is not sent again
  qa->lastSent.clear();
  qa->fieldChanged(focus(f, FieldTier::none));
  EXPECT_EQ(scripts().size(), 2u);
  engine->currentTier = FieldTier::positions;
  f.field->setGetHook([](std::string_view name) -> std::optional<Answer> {
    if (name == "AXSelectedTextRange") return Answer::failure(platform::ax::kAXErrorNoValue);
    return std::nullopt;
  });
  qa->lastSent.clear();
  qa->fieldChanged(engine->field);
  EXPECT_EQ(scripts().size(), 3u);
  EXPECT_EQ(scripts().back(), "__native.selection(null); 0");
  EXPECT_FALSE(qa->sentField);
}

TEST_F(QuickActionsTest, ATextThatCannotBeReadIsSentEmptyWhileTheSelectionReads) {
  auto f = notes(u"secret");
  f.field->setGetHook([](std::string_view name) -> std::optional<Answer> {
    if (name == "AXValue") return Answer::failure(platform::ax::kAXErrorNoValue);
    return std::nullopt;
  });
  select(f, {2, 0});
  load();
  qa->fieldChanged(focus(f));
  auto sent = calls("selection");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json(sent[0]), R"({"app":"Notes","end":0,"rect":null,"start":0,"text":""})");
}

TEST_F(QuickActionsTest, NothingIsDescribedBeforeLoadedOrWhileTheMouseIsHeld) {
  auto f = notes(u"hello");
  qa->fieldChanged(focus(f));
  EXPECT_TRUE(scripts().empty());
  load();
  qa->mouseHeld = true;
  qa->fieldChanged(engine->field);
  EXPECT_TRUE(scripts().empty());
  EXPECT_EQ(qa->lastSent, "");
}

TEST_F(QuickActionsTest, TheSignatureKeepsRepeatsAwayUntilSomethingChanges) {
  auto f = notes(u"hello world");
  select(f, {0, 5});
  auto field = focus(f);
  load();
  qa->fieldChanged(field);
  qa->fieldChanged(field);
  // The same state from a new field object of the same element is the same state too.
  qa->fieldChanged(focus(f));
  EXPECT_EQ(calls("selection").size(), 1u);
  // Bundle, range, text, the number of suggestions and the element.
  EXPECT_EQ(qa->lastSent,
            "com.example.notes|0|5|" +
                pf::formatInt(static_cast<std::int64_t>(std::hash<std::u16string>()(u"hello world"))) +
                "|0|" + pf::formatInt(static_cast<std::int64_t>(field->element.hash())));

  // A new suggestion changes the count.
  checker->suggestions.push_back(Suggestion{"s1", {6, 5}, u"world", u"World", u"", u""});
  qa->fieldChanged(engine->field);
  EXPECT_EQ(calls("selection").size(), 2u);
  // The text changes.
  f.store->replace({6, 5}, u"there");
  select(f, {0, 5});
  qa->fieldChanged(engine->field);
  EXPECT_EQ(calls("selection").size(), 3u);
  // A forced resend.
  qa->lastSent.clear();
  qa->fieldChanged(engine->field);
  EXPECT_EQ(calls("selection").size(), 4u);
}

TEST_F(QuickActionsTest, IssuesAreTheSuggestionsInsideTheSelection) {
  auto f = notes(u"one two three four");
  select(f, {4, 9});  // "two three"
  auto field = focus(f);
  checker->field = field;
  checker->store->context().evaluateScript("answers.cardProps = (id) => id === 's4' ? 7 : ({card: id});");
  checker->suggestions = {
      Suggestion{"s1", {0, 3}, u"one", u"One", u"", u""},        // before it
      Suggestion{"s2", {4, 3}, u"two", u"too", u"", u""},        // inside
      Suggestion{"s3", {8, 7}, u"three f", u"3 f", u"", u""},    // starts inside, ends after
      Suggestion{"s4", {4, 9}, u"two three", u"2 3", u"", u""},  // exactly the selection
  };
  load();
  qa->fieldChanged(field);
  auto sent = calls("selection");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      json(*sent[0].find("issues")),
      R"([{"end":7,"id":"s2","original":"two","replacement":"too","start":4,"telemetry":{"card":"s2"}},)"
      R"({"end":13,"id":"s4","original":"two three","replacement":"2 3","start":4,"telemetry":{}}])");

  // The checker follows another field object: no issues for this one.
  checker->field = f.focusedField();
  qa->lastSent.clear();
  qa->fieldChanged(field);
  EXPECT_EQ(json(*calls("selection").back().find("issues")), "[]");
}

TEST_F(QuickActionsTest, AFieldLetGoWhileACardHasTheKeyboardKeepsTheCard) {
  auto f = notes(u"hello world");
  select(f, {0, 5});
  load();
  qa->fieldChanged(focus(f));
  nativeAction("state", {{"visible", true}, {"focus", true}});
  web->clearRecord();
  lines.clear();
  qa->fieldChanged(nullptr);
  qa->fieldChanged(nullptr);
  EXPECT_TRUE(calls("selection").empty());
  EXPECT_EQ(qa->lastSent, "kept");
  EXPECT_EQ(
      taken(),
      std::vector<std::string>{
          "[quick-actions] com.example.notes let go of its field while a card had the keyboard: card kept"});
  // Another application in front: the page hears null.
  desktop->activate(desktop->addApplication("com.example.other", "Other"));
  qa->fieldChanged(nullptr);
  EXPECT_EQ(scripts(), std::vector<std::string>{"__native.selection(null); 0"});
  EXPECT_TRUE(taken().empty());
}

TEST_F(QuickActionsTest, AnchorRectangles) {
  auto f = notes(u"aaaa\nbbbb\ncccc");
  auto field = focus(f);
  CGRect frame = *FocusedField::frameOf(field->element);
  // A selection over three lines is anchored on its part of the last line.
  EXPECT_EQ(qa->anchorRect(*field, 2, 12, frame), CGRectMake(104, 166, 16, 16));
  // Within one line: the selection's own box.
  EXPECT_EQ(qa->anchorRect(*field, 5, 7, frame), CGRectMake(104, 150, 16, 16));

  // No usable boxes: the last mouse-up, while it is recent and on the field.
  answerBoxes(f, [](CFRange) { return std::nullopt; });
  qa->lastMouseUp = QuickActionsController::MouseUp{{300, 700}, clock->now()};
  clock->advance(1.5);
  EXPECT_EQ(qa->anchorRect(*field, 2, 12, frame), CGRectMake(299, 191, 2, 18));
  clock->advance(1.0);
  EXPECT_EQ(qa->anchorRect(*field, 2, 12, frame), CGRectMake(108, 474, 2, 18));
  // A recent mouse-up beside the field does not count.
  qa->lastMouseUp = QuickActionsController::MouseUp{{50, 700}, clock->now()};
  EXPECT_EQ(qa->anchorRect(*field, 2, 12, frame), CGRectMake(108, 474, 2, 18));
  // Fields lower than 26 points get the mark at their top.
  EXPECT_EQ(qa->anchorRect(*field, 2, 12, CGRectMake(100, 130, 600, 20)), CGRectMake(108, 130, 2, 18));

  // Boxes of the last unit are used when the stretch's box has no size at all (a new field
  // object: the failures above made the old one give up on index boxes).
  field = focus(f);
  answerBoxes(f, [](CFRange r) -> std::optional<CGRect> {
    if (r.length == 1) return CGRectMake(120, 166, 8, 16);
    return CGRectMake(0, 0, 0, 0);
  });
  EXPECT_EQ(qa->anchorRect(*field, 2, 12, frame), CGRectMake(120, 166, 8, 16));
  // Without usable positions the boxes are not asked at all.
  engine->currentTier = FieldTier::text;
  EXPECT_EQ(qa->anchorRect(*field, 2, 12, frame), CGRectMake(108, 474, 2, 18));
}

TEST_F(QuickActionsTest, CaretRectangles) {
  struct Case {
    const char* name;
    std::u16string text;
    std::int64_t at;
    FieldTier tier;
    bool caretBoxes;  // whether the empty range at the position has a box
    CGRect expected;
  } cases[] = {
      {"the caret's own box", u"hello", 2, FieldTier::positions, true, CGRectMake(120, 134, 0, 16)},
      {"the unit at the caret", u"hello", 2, FieldTier::positions, false, CGRectMake(120, 134, 0, 16)},
      {"after the last unit", u"hello", 5, FieldTier::positions, false, CGRectMake(144, 134, 0, 16)},
      {"after a line feed", u"hello\n", 6, FieldTier::positions, false, CGRectMake(108, 150, 0, 16)},
      {"no usable positions", u"hello", 2, FieldTier::text, true, CGRectMake(108, 136, 0, 18)},
      {"nothing measurable", u"", 0, FieldTier::positions, false, CGRectMake(108, 136, 0, 18)},
  };
  for (const auto& c : cases) {
    platform::sim::ScopedDesktop fresh;
    auto f = makePlainTextArea(*fresh, c.text);
    if (!c.caretBoxes)
      answerBoxes(f, [&f](CFRange r) -> std::optional<CGRect> {
        if (r.length == 0) return std::nullopt;
        return f.field->boxOfStoreRange(r);
      });
    auto field = focus(f, c.tier);
    CGRect frame = *FocusedField::frameOf(field->element);
    EXPECT_EQ(qa->caretRect(*field, c.at, c.text, frame), c.expected) << c.name;
  }
}

TEST_F(QuickActionsTest, CoordinateSpaces) {
  ak::Screen::setScreens(
      {mainScreen(), {CGRectMake(1440, -180, 1920, 1080), CGRectMake(1440, -180, 1920, 1080)}});
  // Accessibility y grows downwards from the first screen's top; the window system's upwards
  // from its bottom.
  EXPECT_EQ(QuickActionsController::cocoa(CGRectMake(10, 20, 30, 40)), CGRectMake(10, 840, 30, 40));
  EXPECT_EQ(QuickActionsController::cocoa(CGRectMake(1500, 1000, 10, 10)), CGRectMake(1500, -110, 10, 10));
  // Page rectangles are relative to the panel's top left.
  qa->panel->setFrame(CGRectMake(1440, -180, 1920, 1080), false);
  EXPECT_EQ(json(Value(qa->page(CGRectMake(1500, 1000, 10, 12)))), rect(60, 1000, 10, 12));
  ak::Screen::setScreens({});
  EXPECT_EQ(QuickActionsController::cocoa(CGRectMake(10, 20, 30, 40)), CGRectMake(10, -60, 30, 40));
}

TEST_F(QuickActionsTest, ThePanelFollowsTheSelectionToItsScreenUnlessACardHasTheKeyboard) {
  CGRect right = CGRectMake(1440, 0, 1920, 1080);
  ak::Screen::setScreens({mainScreen(), {right, right}});
  auto f = notes(u"hello world");
  // The field on the right-hand screen (Accessibility y of that screen: 900 - 1080 = -180 up).
  f.field->setFrame(CGRectMake(1600, 200, 400, 100));
  select(f, {0, 5});
  load();
  qa->fieldChanged(focus(f));
  EXPECT_EQ(qa->panel->frame(), right);
  EXPECT_EQ(json(*calls("selection")[0].find("rect")), rect(164, 384, 40, 16));

  // While a card has the keyboard the panel stays, even when the selection is on another screen.
  nativeAction("state", {{"visible", true}, {"focus", true}});
  f.field->setFrame(CGRectMake(100, 130, 600, 370));
  select(f, {0, 4});
  qa->fieldChanged(engine->field);
  EXPECT_EQ(qa->panel->frame(), right);
  nativeAction("state", {{"visible", true}});
  select(f, {0, 3});
  qa->fieldChanged(engine->field);
  EXPECT_EQ(qa->panel->frame(), mainScreen().frame);

  // A selection on no screen at all goes to the main screen.
  qa->panel->setFrame(right, false);
  f.field->setFrame(CGRectMake(-5000, 130, 600, 370));
  select(f, {0, 2});
  qa->fieldChanged(engine->field);
  EXPECT_EQ(qa->panel->frame(), mainScreen().frame);
}

TEST_F(QuickActionsTest, LineRectangles) {
  std::u16string text;
  for (int i = 0; i < 300; ++i) text += u"line\n";
  auto f = notes(text);
  qa->sentField = focus(f);
  auto all = qa->rects(0, static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(all.size(), 200u);

  auto two = qa->rects(1, 8);  // "ine\n" and "lin"
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(json(two[1]), rect(104, 150, 24, 16));

  EXPECT_TRUE(qa->rects(5, 5).empty());
  EXPECT_TRUE(qa->rects(8, 1).empty());
  engine->currentTier = FieldTier::text;
  EXPECT_TRUE(qa->rects(1, 8).empty());
  engine->currentTier = FieldTier::positions;
  qa->sentField.reset();
  EXPECT_TRUE(qa->rects(1, 8).empty());

  // Line boxes all 0 wide: the one box of the whole range.
  qa->sentField = engine->field;
  answerBoxes(
      f, [](CFRange r) { return std::optional<CGRect>(CGRectMake(104 + 8.0 * r.location, 134, 0, 16)); });
  auto whole = qa->rects(1, 8);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(json(whole[0]), rect(112, 134, 0, 16));
}

TEST_F(QuickActionsTest, LineRectanglesVisitAtMostTwoHundredLines) {
  // Every line box 0 wide: nothing is collected, and still no more than 200 lines are asked for.
  std::u16string text;
  for (int i = 0; i < 3000; ++i) text += u"line\n";
  auto f = notes(text);
  qa->sentField = focus(f);
  answerBoxes(f, [](CFRange) { return std::optional<CGRect>(CGRectMake(104, 134, 0, 16)); });
  desktop->resetRequestCounts();
  auto whole = qa->rects(0, static_cast<std::int64_t>(text.size()));
  ASSERT_EQ(whole.size(), 1u);
  // 200 lines and then the whole range once.
  EXPECT_EQ(desktop->requestCount("AXBoundsForRange"), 201);
}

TEST_F(QuickActionsTest, TwoFieldsInTheSameStateAreTwoStates) {
  auto first = notes(u"same text");
  select(first, {0, 4});
  load();
  qa->fieldChanged(focus(first));
  auto second = notes(u"same text");
  select(second, {0, 4});
  web->clearRecord();
  qa->fieldChanged(focus(second));
  // Tabbing into the twin field tells the page, and later writes address it.
  EXPECT_EQ(calls("selection").size(), 1u);
  EXPECT_EQ(qa->sentField, engine->field);
  nativeAction(
      "apply",
      {{"id", "a1"},
       {"edits", pf::Array{Object{{"start", 0}, {"end", 4}, {"original", "same"}, {"replacement", "new"}}}}});
  EXPECT_EQ(json(*answerFor("a1")), R"({"ok":true,"text":"new text"})");
  EXPECT_EQ(second.store->text(), u"new text");
  EXPECT_EQ(first.store->text(), u"same text");
}

}  // namespace
}  // namespace tessaly::testing
