// Writing back: the direct write and its verification, repairs of writes that land beside
// their place, the paste and Delete-key roads with their failures, hyperlinks kept through a
// paste, the checked selection, the user's pasteboard, and the text helpers.
#include <gtest/gtest.h>

#include <functional>

#include "every-app/FocusedField.h"
#include "every-app/TextRanges.h"
#include "fixtures/SimFixtures.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Text.h"
#include "platform/quartz/CGEvent.h"
#include "platform/sim/Keyboard.h"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using platform::appkit::NSPasteboardTypeHTML;
using platform::appkit::NSPasteboardTypeRTF;
using platform::appkit::NSPasteboardTypeString;
using platform::appkit::Pasteboard;
using platform::appkit::PasteboardItem;
using platform::ax::AXError;
using platform::ax::kAXErrorSuccess;
using platform::ax::Value;
using platform::foundation::fromUTF16;
using platform::foundation::ScopedVirtualClock;
using platform::quartz::kCGEventFlagMaskCommand;
using Arrange = std::function<void(SimField&)>;
using platform::foundation::CFIndex;

constexpr std::uint64_t kCommand = kCGEventFlagMaskCommand;

// Each result survives the trip to its raw string and back; the comparison also fails if
// makeWriteResult gives nothing. The last check makes the parsing case-sensitive, so "Direct" is
// no result.
TEST(WriteResults, RawValues) {
  for (auto r : {WriteResult::direct, WriteResult::paste, WriteResult::changed, WriteResult::wrong,
                 WriteResult::failed})
    EXPECT_EQ(makeWriteResult(rawValue(r)), r);
  EXPECT_EQ(rawValue(WriteResult::paste), "paste");
  EXPECT_FALSE(makeWriteResult("Direct"));
}

// A range is a start and a length in UTF-16 units. One that ends exactly at the end of the text is
// valid, even when empty, so {3, 0} in "abc" is the place to append. A range that reaches past the
// end or has a negative part gives no value instead of being cut to fit.
TEST(TextRanges, SubstringAndReplacing) {
  EXPECT_EQ(substring(u"abc", {1, 2}), u"bc");
  EXPECT_EQ(substring(u"abc", {3, 0}), u"");
  // Starts inside the text but would end at 2 + 2 = 4, past the 3 units there are.
  EXPECT_FALSE(substring(u"abc", {2, 2}));
  EXPECT_FALSE(substring(u"abc", {-1, 1}));
  EXPECT_FALSE(substring(u"abc", {1, -1}));
  EXPECT_EQ(replacing(u"abc", {1, 1}, u"XY"), u"aXYc");
  EXPECT_EQ(replacing(u"abc", {3, 0}, u"!"), u"abc!");
  // An empty range is still refused when it starts past the end: 4 is beyond the last caret place,
  // 3.
  EXPECT_FALSE(replacing(u"abc", {4, 0}, u"!"));
  EXPECT_FALSE(replacing(u"abc", {0, -1}, u"!"));
}

// The difference is the one stretch left between the longest common start and the common end. For
// "the cdogsat" against "the dog sat" the start "the " takes 4 units and the end "sat" takes 3, so
// of 11 units the middle 4, "cdog", become "dog ". Equal texts give an empty range at the end, as
// the common start takes everything.
TEST(TextRanges, Difference) {
  struct Case {
    std::u16string from, to;
    CFRange range;
    std::u16string text;
  } cases[] = {
      {u"abc", u"abXc", {2, 0}, u"X"},
      {u"abc", u"abc", {3, 0}, u""},
      {u"abc", u"", {0, 3}, u""},
      {u"", u"new", {0, 0}, u"new"},
      {u"the cdogsat", u"the dog sat", {4, 4}, u"dog "},
      // An accent changed inside a letter made of two units: the whole letter is replaced.
      {u"cafe\u0301", u"cafe\u0300", {3, 2}, u"e\u0300"},
      {u"a\U0001F600b", u"a\U0001F601b", {1, 2}, u"\U0001F601"},
  };
  // The last two cases hold the rule that no character is cut. The two emoji share their first
  // surrogate, so comparing units alone would give a range starting at 2, in the middle of a pair;
  // the expected range starts at 1 and covers both units.
  for (auto& c : cases) {
    auto d = difference(c.from, c.to);
    EXPECT_EQ(d.range, c.range) << fromUTF16(c.from) << " -> " << fromUTF16(c.to);
    EXPECT_EQ(d.text, c.text) << fromUTF16(c.from) << " -> " << fromUTF16(c.to);
  }
}

// Fixture for writes into simulated fields. The clock is declared first, so virtual time is in
// place before the desktop is made and is still there when the desktop is destroyed. The general
// pasteboard is reached through a static call and shared between tests, so it is emptied before
// each one.
struct Writing : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
  std::shared_ptr<Pasteboard> board = Pasteboard::general();

  void SetUp() override { board->clearContents(); }

  // Without the menu there is no Paste item to press, which leaves Command-V as the way to paste.
  // Tests that need another screen make their own field instead, as this one lives on the
  // fixture's desktop.
  SimField notes(std::u16string text = u"the cat sat", bool menu = true) {
    auto f = makePlainTextArea(*desktop, std::move(text));
    if (menu) sim::addEditMenu(f.app);
    return f;
  }

  // The application takes "AXSelectedText" writes with success and does nothing.
  static void ignoreWrites(SimField& f) {
    // A hook that returns a code answers the write itself; one that returns nothing lets the
    // simulated field handle it as usual. Here the caller is told of success while the text stays
    // the same, so only reading the text again can show that nothing was written.
    f.field->setSetHook([](std::string_view name, const Value&) -> std::optional<AXError> {
      if (name == "AXSelectedText") return kAXErrorSuccess;
      return std::nullopt;
    });
  }

  // The first `times` writes of the selected text go through `apply` (then "AXSelectedText" as
  // usual, or ignored when `ignoreLater`).
  static void firstWrites(SimField& f, int times,
                          std::function<void(sim::TextStore&, CFRange, const std::u16string&)> apply,
                          bool ignoreLater = false) {
    // The count is shared through a pointer because the hook is a copyable function whose captures
    // are constant: copies must go on counting together, and the count must outlive this call.
    auto count = std::make_shared<int>(0);
    auto store = f.store;
    f.field->setSetHook([=](std::string_view name, const Value& v) -> std::optional<AXError> {
      if (name != "AXSelectedText") return std::nullopt;
      // The count is compared before it is raised. With `times` 1 the first write sees 0 and goes
      // through `apply`; the second sees 1 and is ignored or handled as usual.
      if ((*count)++ >= times) return ignoreLater ? std::optional<AXError>(kAXErrorSuccess) : std::nullopt;
      // `apply` gets the selection as it is at the moment of the write, so a test can misplace the
      // text relative to what the field really selected. Success is reported whatever `apply` did.
      apply(*store, store->selection(), *v.string());
      return kAXErrorSuccess;
    });
  }

  // Replaces the right number of units one place too far. With {4, 3} in "the cat sat" the units
  // "at " at 5 go instead of "cat", and writing "dog" leaves "the cdogsat".
  static void oneOff(sim::TextStore& store, CFRange sel, const std::u16string& s) {
    store.replace({sel.location + 1, sel.length}, s);
  }
};

// Each case pairs a way for an application to treat the direct write with the result, the text and
// the repair note that must follow. The result names the road of the first write, so a write
// repaired by another road still counts as direct; the note tells how the repair went.
TEST_F(Writing, DirectWritesAndRepairs) {
  struct Case {
    const char* name;
    CFRange range;
    // With no value here the field is not told which words to expect, so it can neither refuse a
    // stale range nor repair a misplaced write.
    std::optional<std::u16string> expected;
    std::u16string replacement;
    Arrange setup;
    WriteResult result;
    std::u16string after;
    // No value means the field must have left its repair note unset, which is how a case shows
    // that no repair was tried.
    std::optional<std::string> note;
  } cases[] = {
      {"direct", {4, 3}, u"cat", u"dog", nullptr, WriteResult::direct, u"the dog sat", std::nullopt},
      {"stale fix", {4, 3}, u"cow", u"dog", nullptr, WriteResult::changed, u"the cat sat", std::nullopt},
      {"range beyond the text",
       {20, 3},
       u"cat",
       u"dog",
       nullptr,
       WriteResult::changed,
       u"the cat sat",
       std::nullopt},
      {"auto-capitalised",
       {4, 3},
       u"cat",
       u"dog",
       [](SimField& f) {
         // An application that capitalises what it is given: the text ends as "the Dog sat". A
         // difference in case alone is accepted as a direct write and not repaired, or the field
         // would fight the application's own correction.
         firstWrites(f, 1, [](sim::TextStore& store, CFRange sel, const std::u16string& s) {
           auto up = s;
           up[0] = u'D';
           store.replace(sel, up);
         });
       },
       WriteResult::direct,
       u"the Dog sat",
       std::nullopt},
      {"one off, repaired",
       {4, 3},
       u"cat",
       u"dog",
       [](SimField& f) { firstWrites(f, 1, oneOff); },
       WriteResult::direct,
       u"the dog sat",
       "wrong write landed beside its place, repaired (direct)"},
      {"two too long, repaired by the Delete key",
       {4, 3},
       u"cat",
       u"dog",
       [](SimField& f) {
         // The text becomes "the dogxx sat", two units too long. Later direct writes are accepted
         // but ignored, so the repair has to remove {7, 2} with the Delete key, which the note
         // reports as the paste road.
         firstWrites(
             f, 1,
             [](sim::TextStore& store, CFRange sel, const std::u16string& s) {
               store.replace(sel, s + u"xx");
             },
             true);
       },
       WriteResult::direct,
       u"the dog sat",
       "wrong write left 2 units off, repaired (paste)"},
      {"one off every time",
       {4, 3},
       u"cat",
       u"dog",
       [](SimField& f) { firstWrites(f, 100, oneOff); },
       WriteResult::failed,
       u"the cdog at",
       "wrong write landed beside its place, not repaired"},
      {"201 units are never repaired",
       {4, 3},
       u"cat",
       std::u16string(201, u'x'),
       [](SimField& f) { firstWrites(f, 1, oneOff); },
       WriteResult::direct,
       u"the c" + std::u16string(201, u'x') + u"sat",
       std::nullopt},
      {"without an expected text nothing is repaired",
       {4, 3},
       std::nullopt,
       u"dog",
       [](SimField& f) { firstWrites(f, 1, oneOff); },
       WriteResult::direct,
       u"the cdogsat",
       std::nullopt},
      {"refused but applied",
       {4, 3},
       u"cat",
       u"dog",
       [](SimField& f) {
         // The store is captured by its shared pointer and not through `f`, since the hook runs
         // long after this setup function has returned.
         auto store = f.store;
         f.field->setSetHook([store](std::string_view name, const Value& v) -> std::optional<AXError> {
           if (name != "AXSelectedText") return std::nullopt;
           // The text is changed and an error is returned all the same. The result must follow the
           // text and not the code, otherwise the same words could be written a second time.
           store->replace(store->selection(), *v.string());
           return platform::ax::kAXErrorCannotComplete;
         });
       },
       WriteResult::direct,
       u"the dog sat",
       std::nullopt},
  };
  // With oneOff applied once, the first write leaves "the cdogsat" and the repair replaces {4, 4}
  // by "dog ". When every write is one off, that repair lands at {5, 4}, turns "dogs" into "dog "
  // and leaves "the cdog at"; the field then gives up with a failure instead of trying again and
  // doing more harm.
  for (auto& c : cases) {
    // A desktop for each case keeps the hooks, keys and pastes of one case out of the next.
    sim::ScopedDesktop fresh;
    auto f = makePlainTextArea(*fresh, u"the cat sat");
    sim::addEditMenu(f.app);
    // The hooks must be in place before the field is built and used, so that the very first write
    // already meets them.
    if (c.setup) c.setup(f);
    auto field = f.focusedField();
    EXPECT_EQ(field->replace(c.range, c.expected, c.replacement), c.result) << c.name;
    // Both sides are converted from UTF-16 so that a failed check prints readable text.
    EXPECT_EQ(fromUTF16(f.store->text()), fromUTF16(c.after)) << c.name;
    EXPECT_EQ(field->repairNote, c.note) << c.name;
    EXPECT_FALSE(field->keptLink) << c.name;
    // Reads as an implication: when the result is `changed`, no key may have reached the
    // application. For other results keys are allowed, as a repair may use Delete.
    EXPECT_TRUE(sim::receivedKeys(f.app).empty() || c.result != WriteResult::changed) << c.name;
  }
}

// The text at {4, 3} is "cat" and not "cow", so the fix must be dropped before the selection is
// even looked at. Moving the selection first and checking after would give the same result but
// throw away the user's caret.
TEST_F(Writing, AStaleFixTouchesNothing) {
  auto f = notes();
  f.store->setSelection({1, 0});
  auto field = f.focusedField();
  // Reset after the field is made, so that requests made while building it do not count.
  desktop->resetRequestCounts();
  EXPECT_EQ(field->replace({4, 3}, u"cow", u"dog"), WriteResult::changed);
  // Zero requests for either attribute, whether reads or writes.
  EXPECT_EQ(desktop->requestCount("AXSelectedTextRange"), 0);
  EXPECT_EQ(desktop->requestCount("AXSelectedText"), 0);
  EXPECT_EQ(f.store->selection(), (CFRange{1, 0}));
}

// Direct writes do nothing in these cases, so each must fall back to a paste. An enabled Paste
// item is pressed and no key is sent; without one, or with a disabled one, Command-V is posted.
// The road is chosen once: when a pressed Paste item shows no effect in time, Command-V is not
// tried after it, as both pastes could land.
TEST_F(Writing, PasteRoads) {
  // The press and its release, both carrying the Command flag.
  auto commandV = std::vector<sim::KeyEvent>{{9, true, kCommand}, {9, false, kCommand}};
  struct Case {
    const char* name;
    bool menu;
    bool pasteEnabled;
    // Whether the application acts on a paste it receives, and after how many seconds. An empty
    // initialiser stands for one that acts at once.
    sim::InputHandling input;
    bool eventAccess;
    WriteResult result;
    std::u16string after;
    bool pressed;
    std::vector<sim::KeyEvent> keys;
    // Milliseconds until the paste was seen in the text. Zero means it was there at the first
    // look; no value means it was never seen, which is not the same thing.
    std::optional<std::int64_t> waited;
  } cases[] = {
      {"the Paste menu item", true, true, {}, true, WriteResult::paste, u"the dog sat", true, {}, 0},
      {"Command-V without a menu",
       false,
       true,
       {},
       true,
       WriteResult::paste,
       u"the dog sat",
       false,
       commandV,
       0},
      {"Command-V past a disabled Paste item",
       true,
       false,
       {},
       true,
       WriteResult::paste,
       u"the dog sat",
       false,
       commandV,
       0},
      {"keys not taken",
       false,
       true,
       {false, 0},
       true,
       WriteResult::failed,
       u"the cat sat",
       false,
       commandV,
       std::nullopt},
      {"no keyboard events",
       false,
       true,
       {},
       false,
       WriteResult::failed,
       u"the cat sat",
       false,
       {},
       std::nullopt},
      {"a slow paste", true, true, {true, 0.2}, true, WriteResult::paste, u"the dog sat", true, {}, 210},
      {"a paste later than 1.5 s",
       true,
       true,
       {true, 2},
       true,
       WriteResult::failed,
       u"the cat sat",
       true,
       {},
       std::nullopt},
  };
  for (auto& c : cases) {
    sim::ScopedDesktop fresh;
    board->clearContents();
    auto f = makePlainTextArea(*fresh, u"the cat sat");
    std::shared_ptr<sim::Element> paste;
    if (c.menu) paste = sim::addEditMenu(f.app, c.pasteEnabled);
    sim::setInputHandling(f.app, c.input);
    // Takes no application, so it is set for every case, including those that allow events;
    // otherwise the case without access would affect the one after it.
    sim::setEventAccess(c.eventAccess);
    ignoreWrites(f);
    auto field = f.focusedField();
    // Taken after the setup, so that only the time spent in `replace` is measured below.
    double start = clock->now();
    EXPECT_EQ(field->replace({4, 3}, u"cat", u"dog"), c.result) << c.name;
    EXPECT_EQ(fromUTF16(f.store->text()), fromUTF16(c.after)) << c.name;
    // `paste` stays null in the cases without a menu, where no press can be counted.
    EXPECT_EQ(paste ? paste->actionCount("AXPress") : 0, c.pressed ? 1 : 0) << c.name;
    EXPECT_EQ(sim::receivedKeys(f.app), c.keys) << c.name;
    if (c.waited && *c.waited > 0) {
      ASSERT_TRUE(field->pasteWaitMs) << c.name;
      // The delay is seen at the first look after the text changed, so a 200 ms paste is expected
      // at about 210 ms. The tolerance allows 195 to 225, which leaves room for another rhythm of
      // looking.
      EXPECT_NEAR(static_cast<double>(*field->pasteWaitMs), static_cast<double>(*c.waited), 15) << c.name;
    } else {
      EXPECT_EQ(field->pasteWaitMs, c.waited) << c.name;
    }
    // A failed paste waited its 1.5 s, no more.
    if (c.result == WriteResult::failed && c.eventAccess)
      EXPECT_NEAR(clock->now() - start, 1.5, 0.05) << c.name;
    // A paste not seen stays out, and keeps the pasteboard from any other paste, until it is
    // given up.
    clock->advance(31);
  }
}

// Only setting the selected range is refused; reading still works. Without the selection in place,
// both a direct write and a paste would go wherever the caret happens to be, so the field must
// stop before either of them.
TEST_F(Writing, ASelectionThatCannotBeSetFails) {
  auto f = notes();
  sim::Fault fault;
  fault.op = sim::Op::set;
  fault.element = f.field;
  fault.name = "AXSelectedTextRange";
  fault.error = platform::ax::kAXErrorCannotComplete;
  desktop->addFault(fault);
  auto field = f.focusedField();
  EXPECT_EQ(field->replace({4, 3}, u"cat", u"dog"), WriteResult::failed);
  EXPECT_EQ(f.store->text(), u"the cat sat");
  EXPECT_TRUE(sim::pastes(f.app).empty());
}

// An empty replacement cannot be pasted, so a removal selects the words and presses Delete. It
// still counts as the paste road, yet the pasteboard is never used. A marker field goes straight
// to the key; a plain field comes to it only after its direct write has had no effect.
TEST_F(Writing, RemovalsUseTheDeleteKey) {
  auto deleteKey = std::vector<sim::KeyEvent>{{51, true, 0}, {51, false, 0}};
  for (bool commandHeld : {false, true}) {
    sim::ScopedDesktop fresh;
    auto f = makeWebTextArea(*fresh, {{WebPart::Kind::text, u"the big cat"}});
    // A held Command key would make Delete remove the whole line; the posted events carry none.
    sim::setHeldModifiers(commandHeld ? kCommand : 0);
    auto field = f.focusedField();
    ASSERT_TRUE(field->markers);
    EXPECT_EQ(field->replace({4, 4}, u"big ", u""), WriteResult::paste) << commandHeld;
    EXPECT_EQ(f.store->text(), u"the cat") << commandHeld;
    EXPECT_EQ(sim::receivedKeys(f.app), deleteKey) << commandHeld;
    EXPECT_EQ(field->pasteWaitMs, 0) << commandHeld;
  }
  // A value field whose direct write is ignored.
  auto f = notes();
  ignoreWrites(f);
  auto field = f.focusedField();
  // The Edit menu is there and enabled, so an empty list of pastes shows that the removal did not
  // use it.
  EXPECT_EQ(field->replace({3, 4}, u" cat", u""), WriteResult::paste);
  EXPECT_EQ(f.store->text(), u"the sat");
  EXPECT_TRUE(sim::pastes(f.app).empty());
}

// A field with text markers goes to the paste without a direct write. Its words are in no link, so
// plain text alone is put on the pasteboard and the application keeps its own styling. `select`
// works in the same text positions as `replace`.
TEST_F(Writing, MarkerFieldsSelectAndPaste) {
  auto f = makeWebTextArea(*desktop, {{WebPart::Kind::text, u"the big cat"}});
  sim::addEditMenu(f.app);
  auto field = f.focusedField();
  EXPECT_EQ(field->replace({4, 3}, u"big", u"small"), WriteResult::paste);
  EXPECT_EQ(f.store->text(), u"the small cat");
  ASSERT_EQ(sim::pastes(f.app).size(), 1u);
  EXPECT_EQ(sim::pastes(f.app)[0].text, u"small");
  EXPECT_FALSE(sim::pastes(f.app)[0].html);
  EXPECT_TRUE(field->select({0, 3}));
  EXPECT_EQ(f.store->selection(), (CFRange{0, 3}));
}

// Ranges are relative to the page, while the selection belongs to the text all pages share. "first
// page " has 11 units, so {7, 4} on the second page is {18, 4} in the store. The field is built on
// the second part by hand in order to write to a page other than the first.
TEST_F(Writing, PagesSelectInTheSharedText) {
  auto f = makePagedDocument(*desktop, {u"first page ", u"second page"});
  FocusedField second(f.parts[1]->handle(), f.appElement(), f.app->pid(), f.app->bundleID());
  EXPECT_TRUE(second.select({7, 4}));
  EXPECT_EQ(f.store->selection(), (CFRange{18, 4}));
  EXPECT_EQ(second.replace({7, 4}, u"page", u"part"), WriteResult::direct);
  EXPECT_EQ(f.store->text(), u"first page second part");
}

// Replacing the whole of "guide" would remove the link together with its words. Only the
// difference is written: one "z" at {13, 0}, inside the link, pasted as HTML that carries the
// link's address so that the new letter belongs to it too.
TEST_F(Writing, AHyperlinkIsKept) {
  // The address holds an ampersand and quotes on purpose: both must be escaped in the attribute,
  // or the quotes would end it early.
  auto url = std::u16string(u"https://example.com/a?b=1&c=\"d\"");
  auto f = makeWebTextArea(*desktop, {{WebPart::Kind::text, u"read the "},
                                      {WebPart::Kind::link, u"guide", url},
                                      {WebPart::Kind::text, u" today"}});
  sim::addEditMenu(f.app);
  auto field = f.focusedField();
  EXPECT_EQ(field->replace({9, 5}, u"guide", u"guidze"), WriteResult::paste);
  EXPECT_TRUE(field->keptLink);
  EXPECT_EQ(f.store->text(), u"read the guidze today");
  auto pasted = sim::pastes(f.app);
  ASSERT_EQ(pasted.size(), 1u);
  // Only the inserted letter is pasted, as a link with the same address.
  EXPECT_EQ(pasted[0].text, u"z");
  EXPECT_EQ(pasted[0].html,
            "<meta charset=\"utf-8\"><a href=\"https://example.com/a?b=1&amp;c=&quot;d&quot;\">z</a>");
  // Outside the link nothing is pasted as HTML.
  EXPECT_EQ(field->replace({0, 4}, u"read", u"Read"), WriteResult::paste);
  // The flag was true after the write above, so it must be set anew by each `replace` and not
  // merely raised.
  EXPECT_FALSE(field->keptLink);
}

// Before writing, the field selects the range and reads the selected words back. If they are not
// the expected ones it tries neighbouring positions, up to 8 units away, and writes only where the
// words match. `selectShift` keeps the distance that worked, `selectNote` why none did. Each
// failing case must leave the text untouched.
TEST_F(Writing, TheCheckedSelection) {
  struct Case {
    const char* name;
    CFRange range;
    std::u16string expected, replacement;
    Arrange setup;
    WriteResult result;
    std::u16string after;
    // No value when the first selection was right or none was found; a number only when a moved
    // one held the words.
    std::optional<std::int64_t> shift;
    std::optional<std::string> note;
  } cases[] = {
      {"an index one unit off",
       {4, 3},
       u"cat",
       u"dog",
       [](SimField& f) {
         // The application counts an invisible unit before the text.
         auto store = f.store;
         // Asking for {4, 3} really selects {3, 3}, which is " ca". Asking for {5, 3} selects {4,
         // 3}, "cat", so the shift that works is 1.
         f.field->setSetHook([store](std::string_view name, const Value& v) -> std::optional<AXError> {
           if (name != "AXSelectedTextRange") return std::nullopt;
           store->setSelection({v.range()->location - 1, v.range()->length});
           return kAXErrorSuccess;
         });
         // The answer is moved by the same unit, so the range always reads back as it was asked
         // for. Only the selected words can show that the place is wrong.
         f.field->setGetHook([store](std::string_view name) -> std::optional<sim::Answer> {
           if (name != "AXSelectedTextRange") return std::nullopt;
           auto s = store->selection();
           return sim::Answer::of(Value(CFRange{s.location + 1, s.length}));
         });
       },
       WriteResult::direct,
       u"the dog sat on the mat",
       1,
       std::nullopt},
      {"no selection holds the words",
       {4, 3},
       u"cat",
       u"dog",
       [](SimField& f) {
         // The selection itself is set correctly here, but every read of its words gives something
         // else. No shift can match, so the whole probe runs and fails, even though the first
         // range was right.
         f.field->setGetHook([](std::string_view name) -> std::optional<sim::Answer> {
           if (name != "AXSelectedText") return std::nullopt;
           return sim::Answer::of(Value(u"zzz"));
         });
       },
       WriteResult::failed,
       u"the cat sat on the mat",
       std::nullopt,
       "no selection within 8 held the words"},
      {"read back late",
       {4, 3},
       u"cat",
       u"dog",
       [](SimField& f) {
         // Selections at 4 read back only after half a second.
         auto since = std::make_shared<double>(0);
         // The time is shared by the two hooks: the set hook notes when the selection was asked
         // for, and the get hook holds back the answer by it.
         auto store = f.store;
         f.field->setSetHook([since](std::string_view name, const Value& v) -> std::optional<AXError> {
           if (name == "AXSelectedTextRange" && v.range()->location == 4)
             *since = platform::foundation::clock().now();
           // Returning nothing lets the selection be set as usual; only the reading back is late.
           return std::nullopt;
         });
         f.field->setGetHook([since, store](std::string_view name) -> std::optional<sim::Answer> {
           if (name == "AXSelectedText") return sim::Answer::of(Value(u"zzz"));
           // For half a second the old-looking {0, 0} is reported in place of the real selection.
           // The field has to wait for it, then go on probing, and count that one late answer in
           // its note.
           if (name == "AXSelectedTextRange" && store->selection().location == 4 &&
               platform::foundation::clock().now() - *since < 0.5)
             return sim::Answer::of(Value(CFRange{0, 0}));
           return std::nullopt;
         });
       },
       WriteResult::failed,
       u"the cat sat on the mat",
       std::nullopt,
       "selection read back late 1 times, no match within 8"},
      {"never read back",
       {4, 3},
       u"cat",
       u"dog",
       [](SimField& f) {
         // The range never agrees with what was asked, at any shift. Waiting for each in turn
         // would take too long, so the check has a time limit of its own and ends with a note
         // different from that of a failed probe.
         f.field->setGetHook([](std::string_view name) -> std::optional<sim::Answer> {
           if (name == "AXSelectedText") return sim::Answer::of(Value(u"zzz"));
           if (name == "AXSelectedTextRange") return sim::Answer::of(Value(CFRange{0, 0}));
           return std::nullopt;
         });
       },
       WriteResult::failed,
       u"the cat sat on the mat",
       std::nullopt,
       "selection check ran out of time"},
      {"an unreadable selected text is taken as set",
       {4, 3},
       u"cat",
       u"dog",
       [](SimField& f) {
         // An application that cannot give its selected text is no proof of a wrong selection. The
         // words cannot be compared, so the range that was set is trusted and the write goes on.
         f.field->setGetHook([](std::string_view name) -> std::optional<sim::Answer> {
           if (name == "AXSelectedText") return sim::Answer::failure(platform::ax::kAXErrorNoValue);
           return std::nullopt;
         });
       },
       WriteResult::direct,
       u"the dog sat on the mat",
       std::nullopt,
       std::nullopt},
      {"a caret checked against the unit before it",
       {3, 0},
       u"",
       u"!",
       nullptr,
       WriteResult::direct,
       u"the! cat sat on the mat",
       std::nullopt,
       std::nullopt},
  };
  // The caret case has no words of its own to compare, so the unit before it is used: for {3, 0}
  // that is the "e" of "the".
  for (auto& c : cases) {
    sim::ScopedDesktop fresh;
    // Long enough for every shift of the probe to fit in the text.
    auto f = makePlainTextArea(*fresh, u"the cat sat on the mat");
    if (c.setup) c.setup(f);
    auto field = f.focusedField();
    EXPECT_EQ(field->replace(c.range, c.expected, c.replacement), c.result) << c.name;
    EXPECT_EQ(fromUTF16(f.store->text()), fromUTF16(c.after)) << c.name;
    // An unset shift differs from a shift of 0 here, so a case that needed no move must leave it
    // empty.
    EXPECT_EQ(field->selectShift, c.shift) << c.name;
    EXPECT_EQ(field->selectNote, c.note) << c.name;
  }
}

// Counting the requests shows whether the check took place. A caret at 0 has no unit before it to
// compare, so the check is left out there, while one at 3 costs an extra read.
TEST_F(Writing, ACaretAtTheStartIsSetWithoutACheck) {
  for (CFIndex at : {0, 3}) {
    sim::ScopedDesktop fresh;
    auto f = makePlainTextArea(*fresh, u"the cat sat");
    auto field = f.focusedField();
    fresh->resetRequestCounts();
    EXPECT_EQ(field->replace({at, 0}, u"", u"!"), WriteResult::direct);
    // The write itself, and for a caret past the start one read of the unit before it.
    EXPECT_EQ(fresh->requestCount("AXSelectedText"), at == 0 ? 1 : 2) << at;
  }
}

// A paste has to put its own words on the user's pasteboard for a moment. Everything that was
// there must return: all items, in their order, with all their types, those unknown to the field
// included.
TEST_F(Writing, TheUsersPasteboardComesBack) {
  auto user = std::make_shared<PasteboardItem>();
  user->setString(u"user text", NSPasteboardTypeString);
  user->setData("{\\rtf1 user}", NSPasteboardTypeRTF);
  auto custom = std::make_shared<PasteboardItem>();
  // The length is given because the data starts with a zero byte, where a plain C string would
  // end.
  custom->setData(std::string("\x00\x01", 2), "com.example.custom");
  board->writeObjects({user, custom});

  auto f = notes();
  ignoreWrites(f);
  auto field = f.focusedField();
  EXPECT_EQ(field->replace({4, 3}, u"cat", u"dog"), WriteResult::paste);
  EXPECT_EQ(board->stringForType(NSPasteboardTypeString), u"dog");
  // The user's rich text must be gone while our words are on the pasteboard: an application that
  // prefers RTF would otherwise paste the user's content into the field.
  EXPECT_FALSE(board->dataForType(NSPasteboardTypeRTF));
  // Two steps close in on the moment of the restore: at 0.59 s after the paste our words are still
  // there, at 0.61 s the user's are back. An earlier restore could come before a slow application
  // has read the pasteboard.
  clock->advance(0.59);
  EXPECT_EQ(board->stringForType(NSPasteboardTypeString), u"dog");
  clock->advance(0.02);
  auto items = board->pasteboardItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->types(), (std::vector<std::string>{NSPasteboardTypeString, NSPasteboardTypeRTF}));
  EXPECT_EQ(items[0]->stringForType(NSPasteboardTypeString), u"user text");
  EXPECT_EQ(items[0]->dataForType(NSPasteboardTypeRTF), "{\\rtf1 user}");
  EXPECT_EQ(items[1]->dataForType("com.example.custom"), std::string("\x00\x01", 2));
}

// The restore is due 0.6 s after the paste, and the copy at 0.3 s falls before it. When its time
// comes, the pasteboard is no longer ours to replace, so putting the old content back would
// destroy the newer copy.
TEST_F(Writing, WhatTheUserCopiesMeanwhileStays) {
  board->setString(u"old", NSPasteboardTypeString);
  auto f = notes();
  ignoreWrites(f);
  auto field = f.focusedField();
  EXPECT_EQ(field->replace({4, 3}, u"cat", u"dog"), WriteResult::paste);
  clock->advance(0.3);
  board->clearContents();
  board->setString(u"copied meanwhile", NSPasteboardTypeString);
  clock->advance(1);
  EXPECT_EQ(board->stringForType(NSPasteboardTypeString), u"copied meanwhile");
  EXPECT_EQ(board->pasteboardItems().size(), 1u);
}

// Having nothing to give back is a state to restore too: the pasted "!" must be cleared away and
// not left for the user's next paste. Calling `paste` directly writes at the caret, here at the
// end of the 11 units, with no range check and no direct write first.
TEST_F(Writing, AnEmptyPasteboardStaysEmpty) {
  auto f = notes();
  auto field = f.focusedField();
  f.store->setSelection({11, 0});
  EXPECT_TRUE(field->paste(u"!", u"<b>!</b>"));
  EXPECT_EQ(f.store->text(), u"the cat sat!");
  ASSERT_EQ(sim::pastes(f.app).size(), 1u);
  EXPECT_EQ(sim::pastes(f.app)[0].html, "<meta charset=\"utf-8\"><b>!</b>");
  clock->advance(0.6);
  EXPECT_TRUE(board->pasteboardItems().empty());
}

// The user's pasteboard around pastes that follow one another or land late.
struct UsersPasteboard : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
  std::shared_ptr<Pasteboard> board = Pasteboard::general();

  // Also called by the tests that loop over cases, to put the user's content back on the
  // pasteboard before each. It holds two types so that a partial restore would show.
  void SetUp() override {
    board->clearContents();
    auto user = std::make_shared<PasteboardItem>();
    user->setString(u"user secret", NSPasteboardTypeString);
    user->setData("{\\rtf1 user secret}", NSPasteboardTypeRTF);
    board->writeObjects({user});
  }
  // A field whose application takes "AXSelectedText" writes with success and does nothing, so
  // every write goes through the pasteboard.
  SimField pastingField(std::u16string text) { return pastingField(*desktop, std::move(text)); }
  // Takes the desktop as an argument, so that a case with a fresh desktop of its own can use it.
  // Without the menu the paste goes by Command-V, which tests can then see among the received
  // keys.
  static SimField pastingField(sim::Desktop& on, std::u16string text, bool menu = true) {
    auto f = makePlainTextArea(on, std::move(text));
    if (menu) sim::addEditMenu(f.app);
    f.field->setSetHook([](std::string_view name, const Value&) -> std::optional<AXError> {
      if (name == "AXSelectedText") return kAXErrorSuccess;
      return std::nullopt;
    });
    return f;
  }
  void expectTheUsersItems() {
    auto items = board->pasteboardItems();
    // A failed assertion leaves only this helper, not the test that called it, but it does keep
    // the reads of the first item below from an empty list.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->stringForType(NSPasteboardTypeString), u"user secret");
    EXPECT_EQ(items[0]->dataForType(NSPasteboardTypeRTF), "{\\rtf1 user secret}");
  }
};

// The second paste starts while the first one's words are still on the pasteboard. Saving what is
// there at that moment would keep "sits" as the user's content, so the content saved before the
// first paste has to be carried through to the end of the row.
TEST_F(UsersPasteboard, PastesInARowLeaveWhatTheUserHad) {
  struct Fix {
    CFRange range;
    std::u16string original, replacement;
  };
  // Written from the end of the text backwards, as fix-all and quick actions do.
  const std::vector<Fix> fixes = {
      {{8, 3}, u"sat", u"sits"}, {{4, 3}, u"cat", u"dog"}, {{0, 3}, u"the", u"The"}};
  for (std::size_t n : {2u, 3u}) {
    SetUp();
    sim::ScopedDesktop fresh;
    auto f = pastingField(*fresh, u"the cat sat");
    auto field = f.focusedField();
    // Going backwards keeps the ranges still to come valid: "sits" makes the text one unit longer,
    // but only behind {4, 3} and {0, 3}. Each pause of 0.3 s ends before the 0.6 s restore, so the
    // next write arrives with a restore still owed.
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(field->replace(fixes[i].range, fixes[i].original, fixes[i].replacement), WriteResult::paste)
          << n;
      // The application takes its time before the next write.
      clock->advance(0.3);
    }
    EXPECT_EQ(f.store->text(), n == 2 ? u"the dog sits" : u"The dog sits") << n;
    EXPECT_EQ(sim::pastes(f.app).size(), n);
    // The restore follows the last paste, not the first.
    EXPECT_NE(board->stringForType(NSPasteboardTypeString), u"user secret") << n;
    clock->advance(0.6);
    expectTheUsersItems();
    // No second restore, left over from an earlier paste of the row, may disturb the pasteboard
    // later.
    clock->advance(5);
    expectTheUsersItems();
  }
}

// A failure only means that the paste was not seen within the wait. It may still land, so our
// words stay on the pasteboard until it does. Restoring at 1.5 s would make the application paste
// "user secret" at 2.5 s.
TEST_F(UsersPasteboard, APasteTakenLateGetsTheFixAndTheUserKeepsTheirs) {
  auto f = pastingField(u"the cat sat");
  // The application takes the paste 2.5 s after it was posted, past the 1.5 s wait.
  sim::setInputHandling(f.app, {true, 2.5});
  auto field = f.focusedField();
  EXPECT_EQ(field->replace({4, 3}, u"cat", u"dog"), WriteResult::failed);
  // Goes on 4 s in small steps, past both the late landing and the restore that follows it.
  for (int i = 0; i < 40; ++i) clock->advance(0.1);
  EXPECT_EQ(field->text(), u"the dog sat");
  ASSERT_EQ(sim::pastes(f.app).size(), 1u);
  EXPECT_EQ(sim::pastes(f.app)[0].text, u"dog");
  expectTheUsersItems();
}

// There is no way to tell a very late paste from one that was dropped, so the pasteboard is held
// for a limited time. Our words are still there 27 s after the failed call and the user's are back
// at 32 s.
TEST_F(UsersPasteboard, APasteThatNeverLandsGivesThePasteboardBackInTheEnd) {
  // Command-V reaches the application, which does nothing with it.
  auto f = pastingField(*desktop, u"the cat sat", false);
  sim::setInputHandling(f.app, {false, 0});
  auto field = f.focusedField();
  EXPECT_EQ(field->replace({4, 3}, u"cat", u"dog"), WriteResult::failed);
  clock->advance(27);
  EXPECT_EQ(board->stringForType(NSPasteboardTypeString), u"dog");
  clock->advance(5);
  expectTheUsersItems();
  EXPECT_EQ(field->text(), u"the cat sat");
}

// The copy comes at about 1.5 s, while the paste is still expected. Neither its landing at 2.5 s
// nor the end of the long wait, both within the 40 s, may bring the older content back over it.
TEST_F(UsersPasteboard, WhatTheUserCopiesWhileAPasteIsOutStays) {
  auto f = pastingField(u"the cat sat");
  sim::setInputHandling(f.app, {true, 2.5});
  auto field = f.focusedField();
  EXPECT_EQ(field->replace({4, 3}, u"cat", u"dog"), WriteResult::failed);
  board->clearContents();
  board->setString(u"copied meanwhile", NSPasteboardTypeString);
  clock->advance(40);
  EXPECT_EQ(board->stringForType(NSPasteboardTypeString), u"copied meanwhile");
  EXPECT_EQ(board->pasteboardItems().size(), 1u);
}

// Quitting right after a paste: the user's pasteboard goes back at once, as the restore owed
// would never run; while a paste is still out it stays off, or the paste would bring it into
// the field.
TEST_F(UsersPasteboard, AtTerminationTheRestoreOwedRunsAtOnce) {
  // When the paste was seen, the application has already read our words and the user's can return
  // without the usual delay. When it is late, it would still read whatever is on the pasteboard,
  // so "dog" has to stay.
  for (bool late : {false, true}) {
    SetUp();
    sim::ScopedDesktop fresh;
    auto f = pastingField(*fresh, u"the cat sat");
    if (late) sim::setInputHandling(f.app, {true, 2.5});
    auto field = f.focusedField();
    EXPECT_EQ(field->replace({4, 3}, u"cat", u"dog"), late ? WriteResult::failed : WriteResult::paste);
    FocusedField::givePasteboardBack();
    if (late) {
      EXPECT_EQ(board->stringForType(NSPasteboardTypeString), u"dog");
    } else {
      expectTheUsersItems();
    }
    // Lets the late paste land and all that is pending run out while this case's desktop still
    // exists, before the next `SetUp` fills the pasteboard.
    clock->advance(40);
  }
}

// Selecting the words to write makes them the application's primary selection, as X
// applications do; what the person had selected elsewhere comes back after the writes.
TEST(PrimarySelection, ThePersonsComesBackAfterDirectWrites) {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
  auto primary = Pasteboard::primary();
  // Two writes in a row show that the second does not take the words selected by the first for the
  // person's own selection.
  for (int fixes : {1, 2}) {
    primary->clearContents();
    primary->setString(u"words selected elsewhere", NSPasteboardTypeString);
    auto f = makePlainTextArea(*desktop, u"the cat sat");
    auto store = f.store;
    f.field->setSetHook([store, primary](std::string_view name, const Value& v) -> std::optional<AXError> {
      // Acts as an X application would: selecting words puts them on the primary selection at
      // once, while a bare caret leaves it alone. The range is tested before its use, as the value
      // need not hold one.
      if (name == "AXSelectedTextRange" && v.range() && v.range()->length > 0) {
        auto text = store->text();
        primary->clearContents();
        primary->setString(text.substr(static_cast<std::size_t>(v.range()->location),
                                       static_cast<std::size_t>(v.range()->length)),
                           NSPasteboardTypeString);
      }
      // The selection is then set as usual, so the direct write that follows works normally.
      return std::nullopt;
    });
    auto field = f.focusedField();
    EXPECT_EQ(field->replace({8, 3}, u"sat", u"sits"), WriteResult::direct) << fixes;
    if (fixes == 2) EXPECT_EQ(field->replace({4, 3}, u"cat", u"dog"), WriteResult::direct);
    clock->advance(0.5);
    EXPECT_EQ(primary->stringForType(NSPasteboardTypeString), u"words selected elsewhere") << fixes;
    EXPECT_EQ(primary->pasteboardItems().size(), 1u) << fixes;
  }
  Pasteboard::setPrimary(nullptr);
}

// A paste still out when a second write comes (the application takes pastes 2.5 s late and
// ignores direct writes): the second writes nothing, so the late paste lands with our text and
// nothing of the user's clipboard ever goes into the field.
TEST_F(UsersPasteboard, NoSecondWriteWhileAPasteIsOut) {
  // The first write fails at 1.5 s and the second comes at 1.7 s, before the paste lands at 2.5 s.
  // The text still reads "wrld" then, so comparing the words would not stop the same fix from
  // being written twice; the paste still out has to.
  struct Case {
    const char* name;
    CFRange range;
    std::u16string original, replacement;
  } cases[] = {
      {"the same fix again", {6, 4}, u"wrld", u"world"},
      {"another fix", {16, 3}, u"cat", u"dog"},
  };
  for (auto& c : cases) {
    SetUp();
    sim::ScopedDesktop fresh;
    auto f = pastingField(*fresh, u"Hello wrld, the cat sat.");
    sim::setInputHandling(f.app, {true, 2.5});
    auto field = f.focusedField();
    EXPECT_EQ(field->replace({6, 4}, u"wrld", u"world"), WriteResult::failed) << c.name;
    clock->advance(0.2);
    EXPECT_EQ(field->replace(c.range, c.original, c.replacement), WriteResult::failed) << c.name;
    // Runs for 40 s, long enough for a wrongly queued second paste to show up as well.
    for (int i = 0; i < 400; ++i) clock->advance(0.1);
    EXPECT_EQ(fromUTF16(f.store->text()), "Hello world, the cat sat.") << c.name;
    // One paste in all, holding the first fix: the refused write neither pasted nor changed what
    // the late paste picked up.
    auto taken = sim::pastes(f.app);
    ASSERT_EQ(taken.size(), 1u) << c.name;
    EXPECT_EQ(taken[0].text, u"world") << c.name;
    expectTheUsersItems();
  }
}

// While the application is busy with the paste, its text cannot be read: that is no sign of
// the paste having landed, and the user's clipboard stays off until our text shows.
TEST_F(UsersPasteboard, AnUnreadableTextIsNoLandedPaste) {
  // Has no menu, so the paste arrives as a key. The fault below uses that key to tell when the
  // application becomes busy.
  auto f = pastingField(*desktop, u"the cat sat", false);
  sim::setInputHandling(f.app, {true, 2.5});
  auto field = f.focusedField();
  // From Command-V on, the application cannot answer for its text for 3 s.
  auto app = f.app;
  std::optional<double> busySince;
  sim::Fault busy;
  busy.op = sim::Op::get;
  busy.element = f.field;
  busy.name = "AXValue";
  busy.wrong = [&, app](const sim::Answer& real, const Value*) {
    // The busy time starts at the first read of the text after the key has come, so the checks
    // made before the paste still get true answers.
    if (!busySince && !sim::receivedKeys(app).empty()) busySince = clock->now();
    // The 3 s outlast both the 1.5 s wait and the landing at 2.5 s. The field therefore meets
    // failed reads throughout its wait, and only a later look can find the pasted words.
    if (busySince && clock->now() < *busySince + 3)
      return sim::Answer::failure(platform::ax::kAXErrorCannotComplete);
    return real;
  };
  desktop->addFault(busy);
  EXPECT_EQ(field->replace({4, 3}, u"cat", u"dog"), WriteResult::failed);
  // No wait is recorded, because a failed read may not be counted as having seen the paste.
  EXPECT_FALSE(field->pasteWaitMs);
  for (int i = 0; i < 100; ++i) clock->advance(0.1);
  EXPECT_EQ(fromUTF16(f.store->text()), "the dog sat");
  auto taken = sim::pastes(f.app);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].text, u"dog");
  expectTheUsersItems();
}

// The key (or Paste item) for a paste reaches only the field that was asked: when another field
// of the application took the keyboard as the paste was prepared, nothing is pasted anywhere.
TEST_F(UsersPasteboard, ThePasteGoesOnlyToTheFieldThatWasAsked) {
  // Both roads are tried, since a menu item and a key alike act on whichever element has the
  // keyboard, not on the one that was asked to change.
  for (bool menu : {true, false}) {
    SetUp();
    sim::ScopedDesktop fresh;
    auto f = pastingField(*fresh, u"the cat sat", menu);
    auto other = f.window->makeChild("AXTextField");
    auto otherStore = fresh->makeTextStore(u"search");
    other->showText({otherStore});
    auto field = f.focusedField();
    // Setting the selection moves the keyboard to the other field (a search box that opens).
    // Weak both: the hook is held by the field, which its application holds.
    std::weak_ptr<sim::Element> to = other;
    std::weak_ptr<sim::Application> of = f.app;
    // Repeats the ignoring of direct writes set by `pastingField`, and adds the change of focus.
    // The selection itself is still set, so nothing but a look at the focus just before pasting
    // can show that the keyboard has moved.
    f.field->setSetHook([to, of](std::string_view name, const Value&) -> std::optional<AXError> {
      if (name == "AXSelectedText") return kAXErrorSuccess;
      if (name == "AXSelectedTextRange")
        if (auto e = to.lock())
          if (auto app = of.lock()) app->setFocused(e);
      return std::nullopt;
    });
    EXPECT_EQ(field->replace({4, 3}, u"cat", u"dog"), WriteResult::failed) << menu;
    // Long enough for a stray paste to land in either field and for any owed restore to run.
    clock->advance(2);
    EXPECT_EQ(fromUTF16(otherStore->text()), "search") << menu;
    EXPECT_EQ(fromUTF16(f.store->text()), "the cat sat") << menu;
    EXPECT_TRUE(sim::pastes(f.app).empty()) << menu;
    expectTheUsersItems();
  }
}

// A pasteboard that cannot be saved whole (another owner too slow, or too much) is not
// replaced: the fix is not written, and the user's content stays as it was.
TEST_F(UsersPasteboard, AClipboardThatCannotBeSavedWholeIsNotReplaced) {
  // Behaves as an ordinary pasteboard except that saving its content gives nothing. No value
  // differs from an empty list, which would mean that there is nothing to give back.
  struct Unsaveable : Pasteboard {
    std::optional<platform::appkit::PasteboardItems> savedItems(double) const override {
      return std::nullopt;
    }
  };
  auto unsaveable = std::make_shared<Unsaveable>();
  auto user = std::make_shared<PasteboardItem>();
  user->setString(u"user secret", NSPasteboardTypeString);
  unsaveable->writeObjects({user});
  // Must come before the field is used, so that its paste finds this pasteboard as the general
  // one.
  Pasteboard::setGeneral(unsaveable);
  auto f = pastingField(u"the cat sat");
  auto field = f.focusedField();
  auto count = unsaveable->changeCount();
  EXPECT_EQ(field->replace({4, 3}, u"cat", u"dog"), WriteResult::failed);
  clock->advance(2);
  // An unchanged count is stronger than equal content: it also rules out that the pasteboard was
  // replaced and then put back.
  EXPECT_EQ(unsaveable->changeCount(), count);
  EXPECT_EQ(unsaveable->stringForType(NSPasteboardTypeString), u"user secret");
  EXPECT_TRUE(sim::pastes(f.app).empty());
  EXPECT_EQ(f.store->text(), u"the cat sat");
  // The general pasteboard is shared with later tests, so the usual one goes back. The checks
  // above do not end the test when they fail, so this line is reached even then.
  Pasteboard::setGeneral(board);
}

// Edits that must write nothing: nothing to do, a range the text does not have, and a text
// that changed between the check and the write.
TEST(WritingNothing, EmptyEditsRangesOutsideAndAMovedText) {
  ScopedVirtualClock clock;
  struct Case {
    const char* name;
    CFRange range;
    std::optional<std::u16string> expected;
    std::u16string replacement;
    // When set, the text is swapped as soon as it has been read once, so the check and the write
    // meet different texts.
    bool replacedOnFirstRead;
    WriteResult result;
    std::u16string after;
  } cases[] = {
      {"an empty edit at a caret", {7, 0}, std::nullopt, u"", false, WriteResult::direct, u"the cat sat"},
      {"an empty edit checked", {7, 0}, u"", u"", false, WriteResult::direct, u"the cat sat"},
      {"a negative length", {7, -3}, std::nullopt, u"dog", false, WriteResult::changed, u"the cat sat"},
      {"beyond the end", {9, 5}, std::nullopt, u"dog", false, WriteResult::changed, u"the cat sat"},
      {"before the start", {-1, 2}, std::nullopt, u"dog", false, WriteResult::changed, u"the cat sat"},
      {"the text replaced right after the check",
       {4, 3},
       u"cat",
       u"dog",
       true,
       WriteResult::changed,
       u"a whole new text here"},
  };
  // An empty edit counts as a direct write though nothing is written, since the text already is as
  // wanted. Ranges are checked even without expected words: {9, 5} would end at 14 in a text of 11
  // units. In the last case {4, 3} still exists in the new text but covers "ole", so writing on
  // the strength of the first read would damage it.
  for (auto& c : cases) {
    sim::ScopedDesktop desktop;
    auto f = makePlainTextArea(*desktop, u"the cat sat");
    sim::addEditMenu(f.app);
    if (c.replacedOnFirstRead) {
      // The user replaces everything just after the text was read for the check.
      auto store = f.store;
      auto reads = std::make_shared<int>(0);
      f.field->setGetHook([store, reads](std::string_view name) -> std::optional<sim::Answer> {
        // The name is tested first, so that reads of other attributes do not use up the count.
        if (name != "AXValue" || (*reads)++ != 0) return std::nullopt;
        // The answer is made from the old text before the store changes; the other way round, the
        // check would already see the new text and the gap would not be tested.
        auto answer = sim::Answer::of(Value(store->text()));
        store->replace({0, static_cast<CFIndex>(store->text().size())}, u"a whole new text here");
        return answer;
      });
    }
    auto field = f.focusedField();
    EXPECT_EQ(field->replace(c.range, c.expected, c.replacement), c.result) << c.name;
    EXPECT_EQ(fromUTF16(f.store->text()), fromUTF16(c.after)) << c.name;
    // Neither keys nor pastes: an edit that is refused on the direct road must not be tried again
    // on another.
    EXPECT_TRUE(sim::receivedKeys(f.app).empty()) << c.name;
    EXPECT_TRUE(sim::pastes(f.app).empty()) << c.name;
  }
}

// The text around a fix must still be the one it was made for.
TEST(WritingInContext, TheSurroundingsDecide) {
  ScopedVirtualClock clock;
  struct Case {
    const char* name;
    std::u16string text;
    CFRange range;
    std::u16string expected, replacement;
    // The text expected right before the range, the text expected right after it and, optionally,
    // the whole text. The whole is compared only when given.
    FocusedField::Surroundings around;
    WriteResult result;
    std::u16string after;
  } cases[] = {
      {"in place",
       u"Hello John how are you",
       {10, 0},
       u"",
       u",",
       {u"Hello John", u" how are you", std::nullopt},
       WriteResult::direct,
       u"Hello John, how are you"},
      {"an insertion written already",
       u"Hello John, how are you",
       {10, 0},
       u"",
       u",",
       {u"Hello John", u" how are you", std::nullopt},
       WriteResult::changed,
       u"Hello John, how are you"},
      {"a replacement that begins with its original",
       u"It is an apple.",
       {6, 1},
       u"a",
       u"an",
       {u"It is ", u" apple.", std::nullopt},
       WriteResult::changed,
       u"It is an apple."},
      {"typed before an insertion",
       u"I have a big dog that barks",
       {12, 0},
       u"",
       u",",
       {u"I have a dog", u" that barks", std::nullopt},
       WriteResult::changed,
       u"I have a big dog that barks"},
      {"the context at the very start",
       u"Hi there",
       {0, 2},
       u"Hi",
       u"Hello",
       {u"x", u"", std::nullopt},
       WriteResult::changed,
       u"Hi there"},
      {"the whole text as checked",
       u"Teh",
       {0, 3},
       u"Teh",
       u"The",
       {u"", u"", u"Teh"},
       WriteResult::direct,
       u"The"},
      {"the whole text moved",
       u"Teh!",
       {0, 3},
       u"Teh",
       u"The",
       {u"", u"", u"Teh"},
       WriteResult::changed,
       u"Teh!"},
  };
  for (auto& c : cases) {
    sim::ScopedDesktop desktop;
    auto f = makePlainTextArea(*desktop, c.text);
    auto field = f.focusedField();
    // A context longer than the room before the range counts as changed: with "x" expected before
    // position 0 there is nothing to compare, and the fix is refused instead of the check being
    // skipped.
    EXPECT_EQ(field->replace(c.range, c.expected, c.replacement, c.around), c.result) << c.name;
    EXPECT_EQ(fromUTF16(f.store->text()), fromUTF16(c.after)) << c.name;
  }
}

}  // namespace
}  // namespace tessaly
