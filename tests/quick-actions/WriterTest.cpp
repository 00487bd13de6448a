// Writing the page's results back: which field is written (the one the page saw, the one that
// came back after a card had the keyboard, or none), edits in their order with each write
// result and its report, and insertions plain and rich with the check of what landed.
#include "quick-actions/QuickActionsFixture.h"

#include "platform/appkit/Pasteboard.h"
#include "platform/ax/Accessibility.h"
#include "platform/sim/Keyboard.h"

namespace tessaly::testing {
namespace {

using pf::Array;
using pf::Object;
using pf::Value;
using platform::ax::AXError;

// Tests send the page's own messages through nativeAction and then compare three things: the text
// in the simulated store, the JSON answer sent back under the request's id, and the log lines. A
// test therefore calls seen() first, clears the lines or the web record it does not want to count,
// and only then acts.
class WriterTest : public QuickActionsTest {
 public:
  void SetUp() override {
    QuickActionsTest::SetUp();
    // The general pasteboard is shared by the whole process, so content left by an earlier test
    // would still be there.
    ak::Pasteboard::general()->clearContents();
  }
  // A field the page has seen, still the engine's.
  std::shared_ptr<FocusedField> seen(SimField& f) {
    // Sets sentField by hand instead of going through fieldChanged, so the page and the engine
    // agree on one field object without a selection message being sent. Without this step a write
    // is refused, as NoFieldToWriteInto shows.
    auto field = focus(f);
    qa->sentField = field;
    return field;
  }
  // The id is fixed at "a1", so a test that applies twice and reads the second answer has to clear
  // the web record in between.
  void applyEdits(Array edits, Array fixes = {}) {
    nativeAction("apply", {{"id", "a1"}, {"edits", std::move(edits)}, {"fixes", std::move(fixes)}});
  }
  // The range is half open and counted in the text before any edit: 4 to 7 in "the cat sat" is
  // "cat". The original is what the writer must find there; if it finds something else, the edit
  // counts as changed and is not written.
  static Object edit(std::int64_t start, std::int64_t end, const char* original, const char* replacement) {
    return {{"start", start}, {"end", end}, {"original", original}, {"replacement", replacement}};
  }
  // After `n` writes of the selected text, the application stops taking selections.
  static void failAfter(SimField& f, int n) {
    // The counter is shared because the hook outlives this call. With n = 1 the first edit may
    // select and write, which raises the count to 1, and the next selection is refused. With n = 0
    // even the first selection fails. Returning nullopt leaves a call to the field's normal
    // handling.
    auto count = std::make_shared<int>(0);
    f.field->setSetHook(
        [count, n](std::string_view name, const platform::ax::Value&) -> std::optional<AXError> {
          if (name == "AXSelectedText") ++*count;
          if (name == "AXSelectedTextRange" && *count >= n) return platform::ax::kAXErrorCannotComplete;
          return std::nullopt;
        });
  }
  // Reads the lines without removing them, so taken() can still be checked afterwards.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind("[error] ", 0) == 0) out.push_back(l);
    return out;
  }
  // The outcomes the checker handed to the sentence store.
  std::string outcomes() {
    // Runs inside the store's own script context, where a global array named calls holds each call
    // with its name first. A result that is no string becomes "?", so a failed evaluation cannot
    // pass for the empty list "[]".
    auto value =
        checker->store->context().evaluateScript("JSON.stringify(calls.filter((c) => c[0] === 'outcome'))");
    return value && value->isString() ? pf::fromUTF16(*value->toString()) : "?";
  }
};

// Writing from the end keeps the earlier offsets valid: the insertions at 30 do not move position
// 10. For the two edits at 30 the page's order holds, so "1" goes in first, then "2" at the same
// place pushes it right, which gives "21".
TEST_F(WriterTest, EditsAreWrittenLastPositionFirstInThePagesOrderForEqualStarts) {
  auto f = notes(u"aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd");
  seen(f);
  lines.clear();
  applyEdits({Object{{"start", 10}, {"replacement", "X"}}, Object{{"start", 30}, {"replacement", "1"}},
              Object{{"start", 30}, {"replacement", "2"}}});
  EXPECT_EQ(f.store->text(), u"aaaaaaaaaaXbbbbbbbbbbcccccccccc21dddddddddd");
  EXPECT_EQ(json(*answerFor("a1")), R"({"ok":true,"text":"aaaaaaaaaaXbbbbbbbbbbcccccccccc21dddddddddd"})");
  EXPECT_EQ(taken(), std::vector<std::string>{
                         R"([quick-actions] wrote 3 change(s) in com.example.notes: ["direct": 3])"});
  EXPECT_EQ(qa->lastSent, "");
}

// Edits run from the highest start down. In the failing case "sits" at 8 is written, the selection
// for 4 to 7 is refused, and the edit at 0 is never tried. A changed edit is only skipped: "dog"
// is not at 4, yet "The" at 0 is still written. Either result makes the answer's ok false,
// although part of the text was written.
TEST_F(WriterTest, EachWriteResultCountsAndReports) {
  struct Case {
    const char* name;
    // An edit may leave out its end, which makes it an insertion at start: "," at 3 turns "the
    // cat" into "the, cat". Without an original there is nothing to compare, so the range is
    // replaced as it stands.
    Array edits;
    std::function<void(SimField&)> arrange;
    std::u16string after;
    bool ok;
    // The number in this line is how many edits were asked for, while the bracketed counts cover
    // those tried. In the failing case it says 3, but direct and failed add up to 2.
    std::string line;
    std::vector<std::string> errors;
  } cases[] = {
      {"no edits", {}, nullptr, u"the cat sat", true, "wrote 0 change(s) in com.example.notes: []", {}},
      {"direct, changed, direct",
       {edit(8, 11, "sat", "sits"), edit(4, 7, "dog", "cow"), edit(0, 3, "the", "The")},
       nullptr,
       u"The cat sits",
       false,
       R"(wrote 3 change(s) in com.example.notes: ["changed": 1, "direct": 2])",
       {"[error] app_write/quick_action text_changed changed=1 failed=0 stopped=0 written=2 on "
        "com.example.notes"}},
      {"direct, failed: the third is not tried",
       {edit(0, 3, "the", "The"), edit(4, 7, "cat", "dog"), edit(8, 11, "sat", "sits")},
       [](SimField& f) { failAfter(f, 1); },
       u"the cat sits",
       false,
       R"(wrote 3 change(s) in com.example.notes: ["direct": 1, "failed": 1])",
       {"[error] app_write/quick_action exec_failed changed=0 failed=1 stopped=0 written=1 on "
        "com.example.notes"}},
      {"no end inserts, no original writes unchecked",
       {Object{{"start", 3}, {"replacement", ","}}, Object{{"start", 4}, {"end", 7}, {"replacement", "dog"}}},
       nullptr,
       u"the, dog sat",
       true,
       R"(wrote 2 change(s) in com.example.notes: ["direct": 2])",
       {}},
  };
  for (auto& c : cases) {
    // Each case gets its own desktop, so stores and hooks from one case cannot affect the next.
    // The field f must not be used after the iteration ends.
    platform::sim::ScopedDesktop fresh;
    resetErrorReports();
    auto f = makePlainTextArea(*fresh, u"the cat sat");
    if (c.arrange) c.arrange(f);
    seen(f);
    // Every case uses the id "a1", so an answer left from the previous case would be taken for
    // this one.
    web->clearRecord();
    lines.clear();
    applyEdits(c.edits);
    EXPECT_EQ(pf::fromUTF16(f.store->text()), pf::fromUTF16(c.after)) << c.name;
    auto answer = answerFor("a1");
    // Must be an assertion that stops the test, since the next lines dereference the answer.
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->boolean("ok"), c.ok) << c.name;
    EXPECT_EQ(answer->string("text"), pf::fromUTF16(c.after)) << c.name;
    EXPECT_EQ(errors(), c.errors) << c.name;
    // taken() is expected to hold just the [quick-actions] line even where errors() found a
    // report, so the two kinds are checked separately.
    EXPECT_EQ(taken(), std::vector<std::string>{"[quick-actions] " + c.line}) << c.name;
  }
}

TEST_F(WriterTest, AnAppliedPillRecordsItsFixesOnlyWhenAllWentWell) {
  auto f = notes(u"the cat sat");
  seen(f);
  applyEdits({edit(4, 7, "cat", "dog")}, {"s1", "s2"});
  EXPECT_EQ(outcomes(), R"([["outcome",["s1","s2"],"fixed_pill"]])");
  // Empties the array in place, so the later check sees only outcomes recorded from here on.
  checker->store->context().evaluateScript("calls.length = 0;");
  applyEdits({edit(4, 7, "cat", "cow")}, {"s3"});  // the text no longer holds "cat"
  // This write succeeds, but with no fixes there is nothing to record.
  applyEdits({edit(0, 3, "the", "The")}, {});
  // One number among the ids discards the whole list, so "s4" is not recorded either. The edit
  // itself is still written, as the final "THE" shows.
  applyEdits({edit(0, 3, "The", "THE")}, {"s4", 5});  // fixes of another shape count as none
  EXPECT_EQ(outcomes(), "[]");
  EXPECT_EQ(f.store->text(), u"THE dog sat");
}

TEST_F(WriterTest, TheSameFieldAcceptedAgainIsWrittenThoughNothingNewWasSent) {
  auto f = notes(u"the cat sat");
  select(f, {4, 3});
  load();
  qa->fieldChanged(focus(f));
  // The engine accepts the focused element again (a second focus notice): a new field object,
  // the same state, so the page hears nothing new.
  auto again = focus(f);
  web->clearRecord();
  qa->fieldChanged(again);
  EXPECT_TRUE(calls("selection").empty());
  // Although no message went out, sentField has to move to the new object. If it kept the old one,
  // the next apply would find that the engine's field is not the one the page saw and refuse.
  EXPECT_EQ(qa->sentField, again);
  applyEdits({edit(4, 7, "cat", "dog")});
  EXPECT_EQ(json(*answerFor("a1")), R"({"ok":true,"text":"the dog sat"})");
  nativeAction("flash", {{"start", 4}, {"end", 7}});
  ASSERT_EQ(flashes.size(), 1u);
  EXPECT_EQ(flashes[0].first, again);

  // Another element with the same state is another field: the page hears of it and what it
  // asks for next goes there.
  qa->fieldChanged(again);
  ASSERT_NE(qa->lastSent, "");
  auto twin = f.window->makeChild("AXTextArea");
  twin->setFrame(CGRectMake(100, 130, 600, 370));
  // The twin shows the same store, so its text is identical and only the element tells the two
  // fields apart.
  twin->showText({f.store});
  engine->field =
      std::make_shared<FocusedField>(twin->handle(), f.appElement(), f.app->pid(), f.app->bundleID());
  web->clearRecord();
  qa->fieldChanged(engine->field);
  EXPECT_EQ(calls("selection").size(), 1u);
  EXPECT_EQ(qa->sentField, engine->field);
}

TEST_F(WriterTest, NoFieldToWriteInto) {
  // Nothing described yet.
  auto f = notes(u"the cat sat");
  // Only the engine has the field here. seen() is left out on purpose, so sentField stays unset.
  focus(f);
  lines.clear();
  applyEdits({edit(0, 3, "the", "The")});
  nativeAction("insert", {{"id", "i1"}, {"start", 0}, {"text", "x"}});
  EXPECT_EQ(json(*answerFor("a1")), R"({"ok":false})");
  EXPECT_EQ(json(*answerFor("i1")), R"({"ok":false})");
  EXPECT_EQ(taken(), (std::vector<std::string>{"[quick-actions] not written: the field changed",
                                               "[quick-actions] not inserted: the field changed"}));
  // The focus moved to another field while no card had the keyboard: refused at once.
  qa->sentField = f.focusedField();
  web->clearRecord();
  applyEdits({edit(0, 3, "the", "The")});
  // The answer is there without moving the clock. Waiting for a field to come back happens only
  // when a card had the keyboard, as in CardWriterTest.
  EXPECT_EQ(json(*answerFor("a1")), R"({"ok":false})");
  EXPECT_EQ(f.store->text(), u"the cat sat");
}

// SetUp ends in the state these tests need: the card's panel is the key window, the engine has no
// field, and sentField still names the field the page was told about. A write from here must first
// give the keyboard back and then wait for a field to return.
class CardWriterTest : public WriterTest {
 public:
  void SetUp() override {
    WriterTest::SetUp();
    f = notes(u"the cat sat");
    f.app->setFocused(f.field);
    // Connects the engine to qa, so a field that regains the focus later arrives through
    // fieldChanged without the test passing it on.
    engine->onChange = [this](const std::shared_ptr<FocusedField>& field) { qa->fieldChanged(field); };
    engine->follow(*ak::NSRunningApplication::withProcessIdentifier(f.app->pid()));
    // Following the application leaves work on the clock, which has to run before the engine has a
    // field.
    clock->runPending();
    ASSERT_TRUE(engine->field);
    engine->currentTier = FieldTier::positions;
    load();
    select(f, {4, 3});
    qa->fieldChanged(engine->field);
    ASSERT_EQ(qa->sentField, engine->field);
    described = qa->sentField;
    // A card takes the keyboard: the other application's field lets go of the focus.
    nativeAction("state", {{"visible", true}, {"focus", true}});
    ASSERT_TRUE(qa->panel->isKeyWindow());
    // The simulated application does not drop its focus by itself when the panel becomes key, so
    // the test clears it and makes the engine look again.
    f.app->setFocused(nullptr);
    engine->refreshFocus();
    ASSERT_FALSE(engine->field);
    web->clearRecord();
    lines.clear();
  }
  SimField f;
  // The field object the page saw before the card opened, kept to tell whether a write used that
  // object or a new one.
  std::shared_ptr<FocusedField> described;
};

TEST_F(CardWriterTest, TheFieldThatComesBackWithTheSameTextIsWritten) {
  applyEdits({edit(4, 7, "cat", "dog")});
  // The card gave the keyboard back before anything was written.
  EXPECT_FALSE(qa->panel->isKeyWindow());
  EXPECT_FALSE(qa->panel->allowsKey);
  EXPECT_TRUE(qa->panel->isVisible());
  EXPECT_FALSE(answerFor("a1"));
  // Nothing has the focus yet, so the request stays open and unanswered instead of failing on an
  // early look.
  clock->advance(0.25);
  EXPECT_FALSE(answerFor("a1"));
  // The application rebuilt its field: another element, the same text.
  auto rebuilt = f.window->makeChild("AXTextArea");
  rebuilt->setFrame(CGRectMake(100, 130, 600, 370));
  // Sharing the store gives the new element the same text, which is what lets it be accepted in
  // place of the old one.
  rebuilt->showText({f.store});
  f.app->setFocused(rebuilt);
  clock->advance(0.1);
  ASSERT_TRUE(answerFor("a1"));
  EXPECT_EQ(json(*answerFor("a1")), R"({"ok":true,"text":"the dog sat"})");
  EXPECT_NE(qa->sentField, described);
  EXPECT_EQ(qa->sentField, engine->field);
  EXPECT_EQ(qa->sentField->element, rebuilt->handle());
  auto logged = taken();
  ASSERT_GE(logged.size(), 1u);
  // Only the first line is compared, because the line about the write itself follows it.
  EXPECT_EQ(logged[0], "[quick-actions] the app's field came back after the card (com.example.notes)");
}

TEST_F(CardWriterTest, AfterAWriteTheCardCanTakeTheKeyboardAgain) {
  applyEdits({edit(4, 7, "cat", "dog")});
  f.app->setFocused(f.field);
  clock->advance(0.1);
  ASSERT_TRUE(answerFor("a1"));
  EXPECT_FALSE(qa->panel->isKeyWindow());
  EXPECT_FALSE(qa->panel->allowsKey);
  EXPECT_FALSE(qa->focusCard);
  // The card's text box is focused again and asks for the keyboard once more.
  nativeAction("state", {{"visible", true}, {"focus", true}});
  EXPECT_TRUE(qa->focusCard);
  EXPECT_TRUE(qa->panel->allowsKey);
  EXPECT_TRUE(qa->panel->isKeyWindow());
}

TEST_F(CardWriterTest, TheSameFieldObjectComingBackIsWrittenWithoutTheLine) {
  nativeAction("insert", {{"id", "i1"}, {"start", 11}, {"text", "!"}});
  // The engine follows nothing now, so its field stays what it is told.
  engine->unfollow();
  engine->field = described;
  // The first step lets a look find the field and write. The second covers the 0.4 seconds before
  // the landed text is read and answered.
  clock->advance(0.1);
  clock->advance(0.4);
  EXPECT_EQ(json(*answerFor("i1")),
            R"({"end":12,"inserted":"!","method":"direct","ok":true,"start":11,"text":"the cat sat!"})");
  EXPECT_EQ(taken(), std::vector<std::string>{
                         "[quick-actions] wrote with a prompt in com.example.notes: direct, 1 chars"});
}

// The looks are about 0.1 seconds apart, so at 0.75 the eighth is still to come and by 0.85 it has
// passed. Only then is the request answered with a refusal, and the original text is untouched.
TEST_F(CardWriterTest, AFieldWithOtherTextIsNotTakenAndTheRequestEndsAfterEightLooks) {
  nativeAction("apply", {{"id", "a1"}, {"edits", Array{edit(4, 7, "cat", "dog")}}});
  auto other = f.window->makeChild("AXTextArea");
  other->setFrame(CGRectMake(100, 130, 600, 370));
  other->showText({desktop->makeTextStore(u"something else")});
  f.app->setFocused(other);
  clock->advance(0.75);
  EXPECT_FALSE(answerFor("a1"));
  clock->advance(0.1);
  EXPECT_EQ(json(*answerFor("a1")), R"({"ok":false})");
  EXPECT_EQ(f.store->text(), u"the cat sat");
  EXPECT_EQ(taken(), std::vector<std::string>{"[quick-actions] not written: the field changed"});
}

// The start is clamped to the text: 99 in "xyz" becomes 3 and -4 becomes 0. The start and end in
// the answer come from comparing the text before and after. For "ab" growing to "abab" the common
// prefix is counted first, so the insertion is reported at 2 to 4 and not at 0 to 2.
TEST_F(WriterTest, PlainInsertions) {
  struct Case {
    const char* name;
    std::u16string text;
    Object message;
    std::string answer;
  } cases[] = {
      {"abc into xyz at 2",
       u"xyz",
       {{"start", 2}, {"text", "abc"}},
       R"({"end":5,"inserted":"abc","method":"direct","ok":true,"start":2,"text":"xyabcz"})"},
      {"the common prefix wins",
       u"ab",
       {{"start", 2}, {"text", "ab"}},
       R"({"end":4,"inserted":"ab","method":"direct","ok":true,"start":2,"text":"abab"})"},
      {"beyond the end",
       u"xyz",
       {{"start", 99}, {"text", "!"}},
       R"({"end":4,"inserted":"!","method":"direct","ok":true,"start":3,"text":"xyz!"})"},
      {"before the start",
       u"xyz",
       {{"start", -4}, {"text", "!"}},
       R"({"end":1,"inserted":"!","method":"direct","ok":true,"start":0,"text":"!xyz"})"},
      {"an empty html is plain",
       u"xyz",
       {{"start", 0}, {"text", "a"}, {"html", ""}},
       R"({"end":1,"inserted":"a","method":"direct","ok":true,"start":0,"text":"axyz"})"},
  };
  for (auto& c : cases) {
    platform::sim::ScopedDesktop fresh;
    auto f = makePlainTextArea(*fresh, c.text);
    seen(f);
    web->clearRecord();
    auto message = c.message;
    message["id"] = "i1";
    nativeAction("insert", message);
    // The write is done at once, but the answer waits 0.4 seconds so the application has time to
    // settle. The two steps pin that delay from both sides.
    clock->advance(0.39);
    EXPECT_FALSE(answerFor("i1")) << c.name;
    clock->advance(0.01);
    ASSERT_TRUE(answerFor("i1")) << c.name;
    EXPECT_EQ(json(*answerFor("i1")), c.answer) << c.name;
    EXPECT_EQ(qa->lastSent, "") << c.name;
  }
}

TEST_F(WriterTest, WhatLandedIsCheckedAfterTheWrite) {
  // The application takes the text and turns it back into nothing.
  auto f = notes(u"xyz");
  seen(f);
  nativeAction("insert", {{"id", "i1"}, {"start", 1}, {"text", "abc"}});
  // The text was already "xabcyz" at this point. Restoring it before the delay ends makes before
  // and after equal, so the stretch is empty at 3, the end of the common prefix, and ok is false
  // although the write itself went through.
  f.store->setText(u"xyz");
  lines.clear();
  clock->advance(0.4);
  EXPECT_EQ(json(*answerFor("i1")),
            R"({"end":3,"inserted":"","method":"direct","ok":false,"start":3,"text":"xyz"})");
  EXPECT_EQ(taken(), std::vector<std::string>{
                         "[quick-actions] wrote with a prompt in com.example.notes: direct, 0 chars"});

  // A field that can no longer be read counts nothing as inserted.
  web->clearRecord();
  nativeAction("insert", {{"id", "i2"}, {"start", 0}, {"text", "a"}});
  // Installed after the insertion, so the write succeeds and only the later check fails to read.
  // The answer then carries the text known from before the insertion.
  f.field->setGetHook([](std::string_view) -> std::optional<platform::sim::Answer> {
    return platform::sim::Answer::failure(platform::ax::kAXErrorCannotComplete);
  });
  clock->advance(0.4);
  EXPECT_EQ(json(*answerFor("i2")),
            R"({"end":3,"inserted":"","method":"direct","ok":false,"start":3,"text":"xyz"})");
}

TEST_F(WriterTest, AFailedPlainInsertionIsReported) {
  auto f = notes(u"xyz");
  failAfter(f, 0);
  seen(f);
  lines.clear();
  nativeAction("insert", {{"id", "i1"}, {"start", 1}, {"text", "abc"}});
  // A write that fails is answered at once, as there is nothing landed to check after the delay.
  EXPECT_EQ(json(*answerFor("i1")), R"({"ok":false})");
  EXPECT_EQ(errors(), std::vector<std::string>{"[error] app_write/insert exec_failed changed=0 failed=1 "
                                               "stopped=0 written=0 on com.example.notes"});
  EXPECT_EQ(f.store->text(), u"xyz");
}

TEST_F(WriterTest, RichInsertionsArePasted) {
  struct Case {
    const char* name;
    CFRange caret;
    bool selectFails;
    bool pasteWorks;
    bool ok;
    // Counts attempts, including refused ones, so the case where the caret cannot be placed also
    // expects 1. None is expected when an empty selection already stands at the start. The
    // selection {0, 2} must be collapsed first, or the paste would replace "xy".
    int selections;  // selections set by the insertion
  } cases[] = {
      {"the caret already stands there", {1, 0}, false, true, true, 0},
      {"the caret is placed first", {3, 0}, false, true, true, 1},
      {"a selection gives way to the caret first", {0, 2}, false, true, true, 1},
      {"the caret cannot be placed", {3, 0}, true, true, false, 1},
      {"the paste changes nothing", {1, 0}, false, false, false, 0},
  };
  for (auto& c : cases) {
    platform::sim::ScopedDesktop fresh;
    resetErrorReports();
    ak::Pasteboard::general()->clearContents();
    auto f = makePlainTextArea(*fresh, u"xyz");
    if (c.pasteWorks) platform::sim::addEditMenu(f.app);
    platform::sim::setInputHandling(f.app, {c.pasteWorks, 0});
    // Placed before the hook is installed, so the test's own selection is not counted.
    select(f, c.caret);
    auto selections = std::make_shared<int>(0);
    bool fails = c.selectFails;
    f.field->setSetHook(
        [selections, fails](std::string_view name, const platform::ax::Value&) -> std::optional<AXError> {
          if (name != "AXSelectedTextRange") return std::nullopt;
          ++*selections;
          if (fails) return platform::ax::kAXErrorCannotComplete;
          return std::nullopt;
        });
    seen(f);
    web->clearRecord();
    lines.clear();
    // The html is what makes this insertion a paste; PlainInsertions shows that an empty one is
    // written directly.
    nativeAction("insert", {{"id", "i1"}, {"start", 1}, {"text", "abc"}, {"html", "<b>abc</b>"}});
    EXPECT_EQ(*selections, c.selections) << c.name;
    clock->advance(0.4);
    auto answer = answerFor("i1");
    ASSERT_TRUE(answer) << c.name;
    if (c.ok) {
      EXPECT_EQ(json(*answer),
                R"({"end":4,"inserted":"abc","method":"paste","ok":true,"start":1,"text":"xabcyz"})")
          << c.name;
      auto pasted = platform::sim::pastes(f.app);
      ASSERT_EQ(pasted.size(), 1u) << c.name;
      ASSERT_TRUE(pasted[0].html) << c.name;
      // Searches for the fragment instead of comparing the whole, so markup around it on the
      // pasteboard does not matter.
      EXPECT_NE(pasted[0].html->find("<b>abc</b>"), std::string::npos) << c.name;
      EXPECT_TRUE(errors().empty()) << c.name;
    } else {
      EXPECT_EQ(json(*answer), R"({"ok":false})") << c.name;
      EXPECT_EQ(
          errors(),
          std::vector<std::string>{"[error] app_write/insert exec_failed rich=true on com.example.notes"})
          << c.name;
      // In the case where the caret cannot be placed, pasting would have worked. The unchanged
      // text shows that no paste is made at the wrong position.
      EXPECT_EQ(f.store->text(), u"xyz") << c.name;
    }
    // Lets work still waiting on the clock finish while this case's desktop exists, so it cannot
    // run into the next case.
    clock->advance(1);
  }
}

// The result is a range in the text after the change: the common prefix is taken first, then the
// common suffix of what remains. For "xyz" to "xyabcz" the prefix is 2 and the suffix 1, so the
// range is 2 to 5. For "aaa" to "aaaa" the prefix uses all of the old text, leaving no suffix, so
// it is 3 to 4. A pure deletion gives an empty range.
TEST_F(WriterTest, ChangedStretch) {
  struct Case {
    std::u16string before, after;
    std::int64_t start, end;
  } cases[] = {
      {u"xyz", u"xyabcz", 2, 5}, {u"ab", u"abab", 2, 4}, {u"hello", u"helloabc", 5, 8},
      {u"abc", u"abc", 3, 3},    {u"abc", u"", 0, 0},    {u"", u"new", 0, 3},
      {u"aaa", u"aaaa", 3, 4},   {u"xyz", u"xQz", 1, 2},
  };
  for (const auto& c : cases) {
    auto s = changedStretch(c.before, c.after);
    EXPECT_EQ(s.start, c.start) << pf::fromUTF16(c.before) << " -> " << pf::fromUTF16(c.after);
    EXPECT_EQ(s.end, c.end) << pf::fromUTF16(c.before) << " -> " << pf::fromUTF16(c.after);
  }
}

}  // namespace
}  // namespace tessaly::testing
