// Input of the simulated applications: the general pasteboard, keyboard events posted to a
// process and what the application does with them, and the Paste item of its Edit menu.
#include <gtest/gtest.h>

#include "platform/appkit/Pasteboard.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"
#include "platform/quartz/CGEvent.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/Keyboard.h"

namespace {

using namespace platform::quartz;
using platform::appkit::NSPasteboardTypeHTML;
using platform::appkit::NSPasteboardTypeString;
using platform::appkit::Pasteboard;
using platform::appkit::PasteboardItem;
using platform::foundation::CFRange;
using platform::foundation::CGRectMake;
using platform::foundation::ScopedVirtualClock;
namespace sim = platform::sim;

// Checks a pasteboard on its own, then keyboard input and the Edit menu against a simulated text
// area. The Input fixture shows a text store in the focused field and puts "pasted" on the general
// pasteboard. Keys are posted to the application's process, and their effect is read from the
// store, from the field's AXValue or from the records of received keys and pastes.
TEST(Pasteboard, ItemsTypesAndTheChangeCount) {
  Pasteboard board;
  EXPECT_EQ(board.changeCount(), 0);
  EXPECT_FALSE(board.stringForType(NSPasteboardTypeString));
  EXPECT_EQ(board.clearContents(), 1);
  std::u16string lone = u"a";
  // A low surrogate without its high half is not valid UTF-16, so a strict conversion to UTF-8 and
  // back would not keep it.
  lone += char16_t(0xDC00);
  EXPECT_TRUE(board.setString(lone, NSPasteboardTypeString));
  EXPECT_TRUE(board.setData("<b>a</b>", NSPasteboardTypeHTML));
  ASSERT_EQ(board.pasteboardItems().size(), 1u);
  // Both setters filled the same item, and its types stand in the order they were written.
  EXPECT_EQ(board.pasteboardItems()[0]->types(),
            (std::vector<std::string>{NSPasteboardTypeString, NSPasteboardTypeHTML}));
  // Text read back is the text written, lone surrogate included.
  EXPECT_EQ(board.stringForType(NSPasteboardTypeString), lone);
  auto second = std::make_shared<PasteboardItem>();
  second->setData("x", "com.example.other");
  EXPECT_TRUE(board.writeObjects({second}));
  EXPECT_FALSE(board.writeObjects({}));
  EXPECT_EQ(board.dataForType("com.example.other"), "x");
  // Writing leaves the count alone; it went to 1 with the first clearContents and goes to 2 with
  // the next.
  EXPECT_EQ(board.changeCount(), 1);
  board.clearContents();
  EXPECT_TRUE(board.pasteboardItems().empty());
  EXPECT_EQ(board.changeCount(), 2);
}

struct Input : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
  std::shared_ptr<sim::Application> app = desktop->addApplication("com.example.notes", "Notes");
  std::shared_ptr<sim::Element> field = app->addWindow(CGRectMake(0, 0, 800, 600))->makeChild("AXTextArea");
  std::shared_ptr<sim::TextStore> store = desktop->makeTextStore(u"one\ntwo three");

  // The general pasteboard is shared by the whole process, so what an earlier test left on it is
  // cleared first.
  void SetUp() override {
    field->showText({store});
    app->setFocused(field);
    Pasteboard::general()->clearContents();
    Pasteboard::general()->setString(u"pasted", NSPasteboardTypeString);
  }

  // Posts two events, key down and key up, so each call adds two to the received keys. The flags
  // are set outright, whatever the source supplied.
  void press(CGKeyCode key, CGEventFlags flags) {
    auto source = CGEventSourceCreate(CGEventSourceStateID::combinedSessionState);
    for (bool down : {true, false}) {
      auto e = CGEventCreateKeyboardEvent(source, key, down);
      CGEventSetFlags(e, flags);
      CGEventPostToPid(app->pid(), e);
    }
  }
};

TEST_F(Input, KeysDoWhatTheApplicationDoes) {
  struct Case {
    const char* name;
    // Location and length in the text: "one" and the line break take 0 to 3, so {4, 3} is "two".
    // From the caret at 8, Command-Delete removes "two " and keeps the line break.
    CFRange selection;
    CGKeyCode key;
    CGEventFlags flags;
    std::u16string after;
  } cases[] = {
      {"Command-V over a selection", {4, 3}, kVK_ANSI_V, kCGEventFlagMaskCommand, u"one\npasted three"},
      {"V alone types nothing here", {4, 3}, kVK_ANSI_V, 0, u"one\ntwo three"},
      {"Delete removes the selection", {4, 4}, kVK_Delete, 0, u"one\nthree"},
      {"Delete at a caret", {7, 0}, kVK_Delete, 0, u"one\ntw three"},
      {"Delete at the start", {0, 0}, kVK_Delete, 0, u"one\ntwo three"},
      {"Command-Delete to the line's start", {8, 0}, kVK_Delete, kCGEventFlagMaskCommand, u"one\nthree"},
  };
  for (auto& c : cases) {
    // A key may change both text and selection, so each case sets them again, the text first.
    store->setText(u"one\ntwo three");
    store->setSelection(c.selection);
    press(c.key, c.flags);
    EXPECT_EQ(store->text(), c.after) << c.name;
  }
  // Six presses with two events each, counting those that changed nothing.
  EXPECT_EQ(sim::receivedKeys(app).size(), 12u);
}

TEST_F(Input, DeleteTakesASurrogatePairWhole) {
  store->setText(u"a\U0001F600");
  // The letter and the emoji take three UTF-16 units, so 3 is the end of the text. Removing only
  // one unit would leave half a pair behind.
  store->setSelection({3, 0});
  press(kVK_Delete, 0);
  EXPECT_EQ(store->text(), u"a");
}

TEST_F(Input, HeldModifiersStartTheEventsFlags) {
  sim::setHeldModifiers(kCGEventFlagMaskShift);
  auto source = CGEventSourceCreate(CGEventSourceStateID::combinedSessionState);
  // A source with the combined session state starts with the held Shift, while a private one
  // starts with no flags.
  EXPECT_EQ(CGEventGetFlags(CGEventCreateKeyboardEvent(source, kVK_Delete, true)), kCGEventFlagMaskShift);
  auto own = CGEventSourceCreate(CGEventSourceStateID::privateState);
  EXPECT_EQ(CGEventGetFlags(CGEventCreateKeyboardEvent(own, kVK_Delete, true)), 0u);
}

TEST_F(Input, WithoutEventAccessNothingIsMade) {
  sim::setEventAccess(false);
  EXPECT_FALSE(CGEventSourceCreate(CGEventSourceStateID::combinedSessionState));
  EXPECT_FALSE(CGEventCreateKeyboardEvent(nullptr, kVK_ANSI_V, true));
  // Each desktop starts with access.
  sim::ScopedDesktop other;
  EXPECT_TRUE(CGEventSourceCreate(CGEventSourceStateID::combinedSessionState));
}

TEST_F(Input, LateAndIgnoredInput) {
  sim::setInputHandling(app, {true, 0.5});
  store->setSelection({0, 3});
  press(kVK_ANSI_V, kCGEventFlagMaskCommand);
  // Reads through the Accessibility call and not from the store, because asking the application is
  // what makes late input show.
  auto value = [&] {
    return *platform::ax::AXUIElementCopyAttributeValue(field->handle(), "AXValue").value->string();
  };
  EXPECT_EQ(value(), u"one\ntwo three");
  clock->sleep(0.5);
  // Shown at the application's next answer.
  EXPECT_EQ(value(), u"pasted\ntwo three");

  // With false the application ignores the key, yet its two events are still recorded, which makes
  // four with the paste.
  sim::setInputHandling(app, {false, 0});
  press(kVK_Delete, 0);
  EXPECT_EQ(value(), u"pasted\ntwo three");
  EXPECT_EQ(sim::receivedKeys(app).size(), 4u);
  // Events for a process that is not there go nowhere.
  CGEventPostToPid(99999, CGEventCreateKeyboardEvent(nullptr, kVK_Delete, true));
}

TEST_F(Input, TheEditMenu) {
  auto paste = sim::addEditMenu(app);
  auto bar = platform::ax::AXUIElementCopyAttributeValue(app->root()->handle(), "AXMenuBar");
  ASSERT_TRUE(bar.value && bar.value->element());
  // Selects "three", which starts at 8 after "two " on the second line.
  store->setSelection({8, 5});
  EXPECT_EQ(platform::ax::AXUIElementPerformAction(paste->handle(), "AXPress"),
            platform::ax::kAXErrorSuccess);
  EXPECT_EQ(store->text(), u"one\ntwo pasted");
  ASSERT_EQ(sim::pastes(app).size(), 1u);
  EXPECT_EQ(sim::pastes(app)[0].text, u"pasted");
  // Pasting from the menu sends no keyboard events; it shows only in the record of pastes.
  EXPECT_TRUE(sim::receivedKeys(app).empty());

  // Passing false makes a Paste item that refuses to be pressed.
  auto disabled = sim::addEditMenu(desktop->addApplication("com.example.other"), false);
  EXPECT_NE(platform::ax::AXUIElementPerformAction(disabled->handle(), "AXPress"),
            platform::ax::kAXErrorSuccess);
}

}  // namespace
