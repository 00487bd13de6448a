// Input watching: clicks, scrolls and keys of other applications as the global monitors see
// them, the rescans they plan, and the three offers (a click into an empty field, a pause after
// Return, a paste into an AI-chat application) with every refusal.
#include "quick-actions/QuickActionsFixture.h"

#include "every-app/ChatApps.h"

namespace tessaly::testing {
namespace {

using ak::EventType;
using pf::Object;
using pf::Value;

// The codes stand for keys and are passed apart from the characters they type. The paste cases use
// kV with the character c to show that the code alone does not arm a paste.
constexpr std::uint16_t kReturn = 36, kEnter = 76, kEscape = 53, kV = 9, kA = 0;
constexpr std::uint64_t kShift = ak::ModifierFlags::shift, kControl = ak::ModifierFlags::control,
                        kOption = ak::ModifierFlags::option, kCommand = ak::ModifierFlags::command;

// Events are handed to the global monitors directly, and the work they plan runs only when a test
// advances the clock. The tests therefore pin delays by checking just before and just after the
// moment something is due.
class InputTest : public QuickActionsTest {
 protected:
  // Sends the whole click, so no button is held afterwards. The mouse location is set first so
  // that it agrees with the point in the events.
  void click(CGPoint at = {300, 600}, int count = 1) {
    ak::Event::setMouseLocation(at);
    ak::EventMonitor::deliverGlobal(ak::Event::mouse(EventType::leftMouseDown, at, nullptr, count));
    ak::EventMonitor::deliverGlobal(ak::Event::mouse(EventType::leftMouseUp, at, nullptr, count));
  }
  void key(std::uint16_t code, std::string characters, std::uint64_t flags = 0) {
    ak::EventMonitor::deliverGlobal(ak::Event::key(EventType::keyDown, code, characters, flags));
  }
  // Returns the offers since the last clearRecord(), so a test that expects no further offer
  // clears the record first.
  std::vector<Value> blanks() const { return calls("blank"); }
};

TEST_F(InputTest, AClickIntoAnEmptyFieldOffersOncePerEmptiness) {
  auto f = notes(u"");
  focus(f);
  load();
  click();
  EXPECT_FALSE(qa->mouseHeld);
  ASSERT_TRUE(qa->lastMouseUp);
  EXPECT_EQ(qa->lastMouseUp->point, (CGPoint{300, 600}));
  clock->advance(0.15);
  // The rescan describes the field again, even unchanged.
  EXPECT_EQ(calls("selection").size(), 1u);
  EXPECT_TRUE(blanks().empty());
  clock->advance(0.25);
  auto offers = blanks();
  ASSERT_EQ(offers.size(), 1u);
  // The caret's rectangle has no width and starts 4 points in from the field's corner: 104 against
  // 100, and 134 against 130.
  EXPECT_EQ(json(offers[0]),
            R"({"app":"Notes","bounds":{"height":370.0,"left":100.0,"top":130.0,"width":600.0},)"
            R"("chat":false,"origin":"empty","page":"Untitled",)"
            R"("rect":{"height":16.0,"left":104.0,"top":134.0,"width":0.0},"start":0,"text":""})");
  EXPECT_EQ(qa->sentField, engine->field);
  // Making the offer uses up the click, so the same click cannot lead to another one.
  EXPECT_FALSE(qa->lastClick);

  // The same, still empty field: no second offer.
  web->clearRecord();
  click();
  clock->advance(1);
  EXPECT_TRUE(blanks().empty());

  // Text typed (the next description sees it) and deleted again: a new offer.
  f.store->setText(u"typed");
  // Changing the store alone tells the controller nothing; the click brings the rescan that sees
  // the text and clears blankOffered.
  click();
  clock->advance(1);
  EXPECT_FALSE(qa->blankOffered);
  f.store->setText(u"");
  click();
  clock->advance(1);
  EXPECT_EQ(blanks().size(), 1u);
}

// Each case clicks into its field and then runs arrange, if it has one, while the offer is still
// pending. That is how the cases reach conditions that are checked when the offer falls due rather
// than at the click.
TEST_F(InputTest, WhenABlankOfferIsMade) {
  struct Case {
    const char* name;
    std::u16string text;
    std::string bundleID;
    std::string role;
    std::function<void(QuickActionsTest&)> arrange;
    bool offered;
    bool chat;
  } cases[] = {
      {"spaces and line breaks only", u"  \n\t \n", "com.example.notes", "AXTextArea", nullptr, true, false},
      {"a text", u"x", "com.example.notes", "AXTextArea", nullptr, false, false},
      {"a search field", u"", "com.example.notes", "AXSearchField", nullptr, false, false},
      {"a search field of a chat app", u"", *NATIVE_CHAT_APPS().begin(), "AXSearchField", nullptr, true,
       true},
      {"the pill is up", u"", "com.example.notes", "AXTextArea",
       [](QuickActionsTest& t) {
         t.nativeAction("state", {{"visible", true}});
       },
       false, false},
      {"a mouse button is down when it is due", u"", "com.example.notes", "AXTextArea",
       [](QuickActionsTest& t) {
         // At 0.2 s the offer is not out yet. The right button then goes down and stays down, so
         // it is still held when the offer comes due.
         t.clock->advance(0.2);
         ak::EventMonitor::deliverGlobal(ak::Event::mouse(EventType::rightMouseDown, {1, 1}));
       },
       false, false},
      {"an unreadable field", u"", "com.example.notes", "AXTextArea",
       [](QuickActionsTest& t) { t.engine->currentTier = FieldTier::none; }, false, false},
  };
  for (auto& c : cases) {
    // A desktop per case keeps the field and application of one case out of the next. The
    // controller is shared, which is why the end of the loop body has to clean it up.
    platform::sim::ScopedDesktop fresh;
    auto f = makePlainTextArea(*fresh, c.text, c.bundleID);
    f.field->setRole(c.role);
    focus(f);
    load();
    click();
    if (c.arrange) c.arrange(*this);
    clock->advance(1);
    auto offers = blanks();
    // A wrong count ends the test here, since the next check reads offers[0].
    ASSERT_EQ(offers.size(), c.offered ? 1u : 0u) << c.name;
    if (c.offered) EXPECT_EQ(offers[0].boolean("chat"), c.chat) << c.name;
    // Ends a hold left by the case. A click count of 2 keeps this mouse-up from being noted as a
    // new click, which could bring an offer of its own.
    ak::EventMonitor::deliverGlobal(ak::Event::mouse(EventType::leftMouseUp, {1, 1}, nullptr, 2));
    nativeAction("state", {{"visible", false}});
    // Without this, an offer made in this case could hold back the one expected in the next.
    qa->blankOffered.reset();
    clock->advance(1);
  }
}

TEST_F(InputTest, AClickCountsForLessThanOneSecondAndDoubleClicksAreNoNewClick) {
  auto f = notes(u"");
  focus(f);
  load();
  // Calls clickedField() directly with a backdated click to test the limit itself: an age of
  // exactly 1.0 s is too old, 0.99 s still counts.
  qa->lastClick = clock->now() - 1.0;
  qa->clickedField();
  EXPECT_FALSE(qa->blankOffered);
  qa->lastClick = clock->now() - 0.99;
  qa->clickedField();
  EXPECT_TRUE(qa->blankOffered);

  qa->lastClick.reset();
  ak::EventMonitor::deliverGlobal(ak::Event::mouse(EventType::leftMouseUp, {1, 1}, nullptr, 2));
  EXPECT_FALSE(qa->lastClick);
  ak::EventMonitor::deliverGlobal(ak::Event::mouse(EventType::leftMouseUp, {1, 1}, nullptr, 1));
  // Exact equality works because the test's clock stands still between the event and this check.
  EXPECT_EQ(qa->lastClick, clock->now());
}

TEST_F(InputTest, MouseDownAndEscapeTellThePageOutsideWhileItShowsSomething) {
  load();
  // With nothing shown, the press is still noted in mouseHeld, but no script goes to the page, and
  // the same holds for Escape.
  ak::EventMonitor::deliverGlobal(ak::Event::mouse(EventType::leftMouseDown, {1, 1}));
  EXPECT_TRUE(qa->mouseHeld);
  key(kEscape, "\x1b");
  EXPECT_TRUE(scripts().empty());
  nativeAction("state", {{"visible", true}});
  // (Each state asks the page again what lies under the mouse.)
  web->clearRecord();
  ak::EventMonitor::deliverGlobal(ak::Event::mouse(EventType::rightMouseDown, {1, 1}));
  key(kEscape, "\x1b");
  // The argument tells the page what happened: null for a mouse press, "escape" for the key.
  EXPECT_EQ(scripts(),
            (std::vector<std::string>{"__native.outside(null); 0", "__native.outside(\"escape\"); 0"}));
  // A card with the keyboard gets Escape itself.
  nativeAction("state", {{"visible", true}, {"focus", true}});
  // Cleared after the state action, because that action sends scripts itself and they would be
  // counted below.
  web->clearRecord();
  key(kEscape, "\x1b");
  EXPECT_TRUE(scripts().empty());
}

// A window moved by the keyboard or the window manager moves no mouse: while the pill shows,
// the field's frame is looked at, and a move describes the selection again where it now lies.
TEST_F(InputTest, AShownPillFollowsItsFieldWhenTheWindowMovesWithoutTheMouse) {
  auto f = notes(u"hello world");
  select(f, {0, 5});
  focus(f);
  load();
  // Tells the page of the field at its first position, which is the frame later moves are compared
  // with.
  qa->fieldChanged(engine->field);
  ASSERT_EQ(calls("selection").size(), 1u);

  // Nothing shown: nothing is looked at, whatever moves.
  web->clearRecord();
  // Only the frame changes and no event is delivered, so nothing but a repeated look at the field
  // could notice the move.
  f.field->setFrame(CGRectMake(140, 150, 600, 370));
  clock->advance(2);
  EXPECT_TRUE(calls("selection").empty());

  // Shown: the move made before the pill came up counts (the page was told of the old frame),
  // and then a window that stays where it is is not described again.
  nativeAction("state", {{"visible", true}});
  web->clearRecord();
  // Two seconds leave room for several looks, yet exactly one description is expected: the first
  // look finds left at 140 instead of the frame sent before, and later ones find no difference.
  clock->advance(2);
  auto caught = calls("selection");
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_EQ(caught[0].find("bounds")->number("left"), 140.0);
  web->clearRecord();
  clock->advance(2);
  EXPECT_TRUE(calls("selection").empty()) << "a still window is described once";

  f.field->setFrame(CGRectMake(300, 200, 600, 370));
  // One second is enough for a new move to be noticed, so the looks may not lie further apart than
  // that.
  clock->advance(1);
  auto sent = calls("selection");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("bounds")->number("left"), 300.0);

  // Hidden again: the looking stops.
  nativeAction("state", {{"visible", false}});
  web->clearRecord();
  f.field->setFrame(CGRectMake(10, 20, 600, 370));
  clock->advance(2);
  EXPECT_TRUE(calls("selection").empty());
}

// Either button holds descriptions back while it is down, and its release plans a rescan. Only the
// left button also notes the click and where it ended, so a right click leads to no offer for an
// empty field.
TEST_F(InputTest, TheUpOfEitherButtonEndsTheHold) {
  auto f = notes(u"hello world");
  select(f, {0, 5});
  focus(f);
  load();
  struct Case {
    const char* name;
    EventType down, up;
    bool notesTheClick;
  } cases[] = {
      {"left button", EventType::leftMouseDown, EventType::leftMouseUp, true},
      {"right button", EventType::rightMouseDown, EventType::rightMouseUp, false},
  };
  for (const auto& c : cases) {
    // Both values outlast a case, so the left button's would otherwise still be there when the
    // right button is expected to leave none.
    qa->lastClick.reset();
    qa->lastMouseUp.reset();
    web->clearRecord();
    ak::EventMonitor::deliverGlobal(ak::Event::mouse(c.down, {300, 600}));
    EXPECT_TRUE(qa->mouseHeld) << c.name;
    // Held: nothing is described.
    qa->fieldChanged(engine->field);
    EXPECT_TRUE(calls("selection").empty()) << c.name;
    ak::EventMonitor::deliverGlobal(ak::Event::mouse(c.up, {300, 600}));
    EXPECT_FALSE(qa->mouseHeld) << c.name;
    EXPECT_EQ(qa->lastClick.has_value(), c.notesTheClick) << c.name;
    EXPECT_EQ(qa->lastMouseUp.has_value(), c.notesTheClick) << c.name;
    // The rescan after the up catches up on what the hold kept back.
    clock->advance(0.15);
    EXPECT_EQ(calls("selection").size(), 1u) << c.name;
  }
}

// A rescan needs both conditions: the first scroll comes with nothing shown, the second while a
// card has the keyboard. Only after a state without focus does a scroll plan one.
TEST_F(InputTest, ScrollsRescanWhileThePillShowsAndNoCardHasTheKeyboard) {
  auto f = notes(u"hello");
  focus(f);
  load();
  ak::EventMonitor::deliverGlobal(ak::Event::scroll({1, 1}, 0, 3, true));
  EXPECT_FALSE(qa->rescan);
  nativeAction("state", {{"visible", true}, {"focus", true}});
  ak::EventMonitor::deliverGlobal(ak::Event::scroll({1, 1}, 0, 3, true));
  EXPECT_FALSE(qa->rescan);
  nativeAction("state", {{"visible", true}});
  // Describes the field once before the record is cleared, so that the description counted at the
  // end is a repeat of a known state.
  qa->fieldChanged(engine->field);
  web->clearRecord();
  ak::EventMonitor::deliverGlobal(ak::Event::scroll({1, 1}, 0, 3, true));
  ak::EventMonitor::deliverGlobal(ak::Event::scroll({1, 1}, 0, 3, true));
  // The two checks enclose the delay: nothing at 0.19 s, the description by 0.21 s.
  clock->advance(0.19);
  EXPECT_TRUE(calls("selection").empty());
  clock->advance(0.02);
  // One rescan for both scrolls; it sends the unchanged state again.
  EXPECT_EQ(calls("selection").size(), 1u);
}

// The text already ends in the line feed, as if the application had handled the key. The event
// only starts the wait, which the checks at 2.9 s and 3.1 s place at about 3 s.
TEST_F(InputTest, APauseAfterReturnOffersTheNewLine) {
  auto f = notes(u"first line\n");
  select(f, {11, 0});
  focus(f);
  load();
  key(kReturn, "\r");
  clock->advance(2.9);
  EXPECT_TRUE(blanks().empty());
  clock->advance(0.2);
  auto offers = blanks();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].string("origin"), "new_line");
  // The ten characters of the first line and its line feed put the caret at 11. On screen it
  // stands one line height lower, at 134 + 16 = 150.
  EXPECT_EQ(offers[0].integer("start"), 11);
  // The caret after the line feed stands at the start of the next line.
  EXPECT_EQ(json(*offers[0].find("rect")), R"({"height":16.0,"left":104.0,"top":150.0,"width":0.0})");
}

TEST_F(InputTest, WhatArmsAndWhatCancelsTheNewLineCheck) {
  struct Case {
    const char* name;
    std::uint16_t key;
    std::uint64_t flags;
    std::string bundleID;
    std::string role;
    // Null when nothing happens during the wait.
    std::function<void(QuickActionsTest&, SimField&)> during;  // 1 s after the key
    bool offered;
  } cases[] = {
      {"Return", kReturn, 0, "com.example.notes", "AXTextArea", nullptr, true},
      {"keypad Enter", kEnter, 0, "com.example.notes", "AXTextArea", nullptr, true},
      {"Shift-Return", kReturn, kShift, "com.example.notes", "AXTextArea", nullptr, true},
      {"Command-Return", kReturn, kCommand, "com.example.notes", "AXTextArea", nullptr, false},
      {"Option-Return", kReturn, kOption, "com.example.notes", "AXTextArea", nullptr, false},
      {"Control-Return", kReturn, kControl, "com.example.notes", "AXTextArea", nullptr, false},
      {"a chat application", kReturn, 0, *NATIVE_CHAT_APPS().begin(), "AXTextArea", nullptr, false},
      {"a one-line field", kReturn, 0, "com.example.notes", "AXTextField", nullptr, false},
      {"a key 1 s later", kReturn, 0, "com.example.notes", "AXTextArea",
       [](QuickActionsTest& t, SimField&) {
         ak::EventMonitor::deliverGlobal(ak::Event::key(EventType::keyDown, kA, "a"));
       },
       false},
      {"a mouse-up 1 s later", kReturn, 0, "com.example.notes", "AXTextArea",
       [](QuickActionsTest& t, SimField&) {
         // The click count of 2 keeps this from counting as a click into the field, so the case
         // shows that the mouse-up alone cancels the wait.
         ak::EventMonitor::deliverGlobal(ak::Event::mouse(EventType::leftMouseUp, {1, 1}, nullptr, 2));
       },
       false},
      {"the text changed", kReturn, 0, "com.example.notes", "AXTextArea",
       [](QuickActionsTest&, SimField& f) { f.store->setText(u"one\nmore"); }, false},
      {"the caret moved", kReturn, 0, "com.example.notes", "AXTextArea",
       [](QuickActionsTest&, SimField& f) {
         f.store->setSelection({1, 0});
       },
       false},
      {"another field", kReturn, 0, "com.example.notes", "AXTextArea",
       [](QuickActionsTest& t, SimField& f) { t.engine->field = f.focusedField(); }, false},
  };
  // The caret starts at 4, right after the line feed of the four-unit text. The key either arms
  // the check or does not; 1 s in, a case may disturb it, and 2.5 s more carry the clock past the
  // 3 s wait.
  for (auto& c : cases) {
    platform::sim::ScopedDesktop fresh;
    auto f = makePlainTextArea(*fresh, u"one\n", c.bundleID);
    f.field->setRole(c.role);
    select(f, {4, 0});
    focus(f);
    load();
    key(c.key, "\r", c.flags);
    clock->advance(1);
    // The last case gives the engine a second object for the same simulated field. That already
    // counts as another field, so the check goes by the object and not by equal content.
    if (c.during) c.during(*this, f);
    clock->advance(2.5);
    EXPECT_EQ(blanks().size(), c.offered ? 1u : 0u) << c.name;
    qa->blankOffered.reset();
  }
}

// The shortcut arms a check that runs 0.5 s later and compares the field with what it was at the
// key press. Pasted text is recognised by the growth and by a caret standing right after it; most
// refusals log their reason.
TEST_F(InputTest, PasteOffers) {
  // Guards the dereference of begin() below, which an empty set would not allow.
  ASSERT_FALSE(EVERY_APP_AI_CHAT().empty());
  const std::string chat = *EVERY_APP_AI_CHAT().begin();
  struct Case {
    const char* name;
    std::uint64_t flags;
    std::string characters;
    std::string bundleID;
    // What the application does with the paste within the 0.5 s; empty: nothing.
    std::function<void(QuickActionsTest&, SimField&)> paste;
    // The expected log line without its prefix; no value means that nothing may be logged at all,
    // as for a held button or a shortcut that never armed the check.
    std::optional<std::string> line;
    bool offered;
    // Whether the key press alone plans the check. It is true unless a case says otherwise, so
    // cases refused only at the later look leave it out.
    bool armed = true;
  } cases[] = {
      {"three characters at the end", kCommand, "v", chat,
       [](QuickActionsTest&, SimField& f) {
         f.store->replace({5, 0}, u"abc");
       },
       "pasted 3 chars in " + chat, true},
      {"Command-Shift-V", kCommand | kShift, "V", chat,
       [](QuickActionsTest&, SimField& f) {
         f.store->replace({5, 0}, u"abc");
       },
       "pasted 3 chars in " + chat, true},
      {"the caret moved away", kCommand, "v", chat,
       [](QuickActionsTest&, SimField& f) {
         f.store->replace({5, 0}, u"abc");
         // The text has grown by three, but the caret is at 0 instead of 8, so the new text cannot
         // be located from the caret.
         f.store->setSelection({0, 0});
       },
       "paste: caret not after the pasted text", false},
      {"focus left the application", kCommand, "v", chat,
       [](QuickActionsTest& t, SimField&) {
         // The engine now holds a field of another application, which has to be noticed before its
         // text is compared with the old one.
         auto other = makePlainTextArea(*platform::sim::currentDesktop(), u"elsewhere", "com.example.other");
         t.engine->field = other.focusedField();
       },
       "paste: focus left the app", false},
      {"nothing pasted", kCommand, "v", chat, nullptr, "paste: text unchanged after 0.5 s", false},
      {"a selection after the paste", kCommand, "v", chat,
       [](QuickActionsTest&, SimField& f) {
         f.store->replace({5, 0}, u"abc");
         // Selects the three pasted characters. The position is right, but a selection with a
         // length is no caret.
         f.store->setSelection({5, 3});
       },
       "paste: no caret or frame", false},
      {"an unreadable field", kCommand, "v", chat,
       [](QuickActionsTest& t, SimField&) { t.engine->currentTier = FieldTier::none; },
       "paste: field unreadable", false},
      {"a mouse button is down", kCommand, "v", chat,
       [](QuickActionsTest& t, SimField& f) {
         f.store->replace({5, 0}, u"abc");
         // Set directly instead of through an event, so that nothing but the held button differs
         // from the case that succeeds.
         t.qa->mouseHeld = true;
       },
       std::nullopt, false},
      {"Command-Option-V", kCommand | kOption, "v", chat, nullptr, std::nullopt, false, false},
      {"another key", kCommand, "c", chat, nullptr, std::nullopt, false, false},
      {"not an AI-chat application", kCommand, "v", "com.example.notes", nullptr, std::nullopt, false, false},
  };
  for (auto& c : cases) {
    platform::sim::ScopedDesktop fresh;
    auto f = makePlainTextArea(*fresh, u"hello", c.bundleID);
    select(f, {5, 0});
    focus(f);
    load();
    // Drops what the setup logged, because the log is compared as a whole below.
    lines.clear();
    key(kV, c.characters, c.flags);
    // Checked before the clock moves, which separates a shortcut that was never armed from a paste
    // that was refused later.
    EXPECT_EQ(static_cast<bool>(qa->pasteWork), c.armed) << c.name;
    if (c.paste) c.paste(*this, f);
    clock->advance(0.5);
    auto logged = taken();
    if (c.line) {
      EXPECT_EQ(logged, std::vector<std::string>{"[quick-actions] " + *c.line}) << c.name;
    } else {
      EXPECT_TRUE(logged.empty()) << c.name << ": " << (logged.empty() ? "" : logged[0]);
    }
    auto offers = calls("paste");
    ASSERT_EQ(offers.size(), c.offered ? 1u : 0u) << c.name;
    if (c.offered) {
      // The five characters of hello end at 5 and the pasted three at 8. At 8 points a character
      // the rectangle starts at 104 + 5 × 8 = 144 and is 3 × 8 = 24 wide.
      EXPECT_EQ(json(offers[0]),
                R"({"app":"Notes","bounds":{"height":370.0,"left":100.0,"top":130.0,"width":600.0},)"
                R"("end":8,"rect":{"height":16.0,"left":144.0,"top":134.0,"width":24.0},)"
                R"("singleLine":false,"start":5,"text":"helloabc"})")
          << c.name;
      EXPECT_EQ(qa->sentField, engine->field) << c.name;
    }
    // The controller lives on through all cases; a button still held would silence the offers of
    // those that follow.
    qa->mouseHeld = false;
    qa->pasteWork.reset();
  }
}

// A controller must still come up when the system grants it no monitors; it then simply holds
// none.
TEST_F(InputTest, ARefusedMonitorIsLeftOut) {
  qa->stop();
  ak::EventMonitor::setRefuse(true);
  auto other = QuickActionsController::make(runtime, engine, checker, nullptr);
  // Taken back before the first assertion, since a failed ASSERT leaves the test at once and the
  // refusal would carry over to later ones.
  ak::EventMonitor::setRefuse(false);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->monitors.empty());
  other->stop();
}

}  // namespace
}  // namespace tessaly::testing
