// Posted key events typed with XTest into GTK text fields of another process.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>

#include "platform/appkit/Pasteboard.h"
#include "platform/quartz/CGEvent.h"
#include "platform/quartz/KeyEventBackend.h"
#include "platform/x11/X11KeyEvents.h"
#include "platform/x11/X11Pasteboard.h"
#include "support/TempHome.h"
#include "x11/DisplayHelpers.h"

namespace {

namespace ak = platform::appkit;
namespace q = platform::quartz;
using tessaly::testing::TempDir;
using tessaly::testing::TextWindow;
using tessaly::testing::XInput;

// Posts a press and its release to the process through the backend that start() installed. Both
// carry the same flags. A failed assertion here returns from this helper only, so the calling test
// goes on to its own checks.
void postKey(pid_t pid, q::CGKeyCode key, q::CGEventFlags flags) {
  auto source = q::CGEventSourceCreate(q::CGEventSourceStateID::combinedSessionState);
  ASSERT_TRUE(source);
  auto down = q::CGEventCreateKeyboardEvent(source, key, true);
  auto up = q::CGEventCreateKeyboardEvent(source, key, false);
  q::CGEventSetFlags(down, flags);
  q::CGEventSetFlags(up, flags);
  q::CGEventPostToPid(pid, down);
  q::CGEventPostToPid(pid, up);
}

class PostedKeys : public ::testing::Test {
 protected:
  // After the other application is started (a fork of this process).
  void start() { q::setKeyEventBackend(platform::x11::makeX11KeyEvents()); }
  // The backend is global to the process, so it is taken away before the next test starts its own
  // child.
  void TearDown() override { q::setKeyEventBackend(nullptr); }
  TempDir dir;
};

TEST_F(PostedKeys, CommandVPastesOurClipboardIntoATextViewAndDeleteErases) {
  TextWindow editor("tessaly-test-editor", "first line\nsecond", dir.path() / "editor.txt");
  start();
  XInput input;
  // Posted keys reach a process only while it has the keyboard focus, so the focus is set before
  // the first post.
  input.focus(editor.window());
  auto board = platform::x11::makeX11Pasteboard();
  ASSERT_TRUE(board);
  board->clearContents();
  // The accented letter is one UTF-16 unit here but two bytes in the UTF-8 mirror, and the single
  // Delete below takes both.
  board->setString(u" pasted \u00e9", ak::NSPasteboardTypeString);

  postKey(editor.pid(), q::kVK_ANSI_V, q::kCGEventFlagMaskCommand);
  // Each result is awaited before the next key is posted, because the other process handles the
  // paste in its own time and the next Delete counts on the text being there.
  EXPECT_TRUE(editor.waitForText("first line\nsecond pasted \xc3\xa9"));

  postKey(editor.pid(), q::kVK_Delete, 0);
  EXPECT_TRUE(editor.waitForText("first line\nsecond pasted "));

  // Command-Delete: back to the start of the line, the line before untouched.
  postKey(editor.pid(), q::kVK_Delete, q::kCGEventFlagMaskCommand);
  EXPECT_TRUE(editor.waitForText("first line\n"));
}

TEST_F(PostedKeys, ASingleLineEntryTakesPasteAndDelete) {
  TextWindow entry("tessaly-test-entry", "one two", dir.path() / "entry.txt", true);
  start();
  XInput input;
  input.focus(entry.window());
  auto board = platform::x11::makeX11Pasteboard();
  board->clearContents();
  board->setString(u" three", ak::NSPasteboardTypeString);
  postKey(entry.pid(), q::kVK_ANSI_V, q::kCGEventFlagMaskCommand);
  EXPECT_TRUE(entry.waitForText("one two three"));
  // With a single line, selecting back to its start covers the whole text, so nothing is left.
  postKey(entry.pid(), q::kVK_Delete, q::kCGEventFlagMaskCommand);
  EXPECT_TRUE(entry.waitForText(""));
}

TEST_F(PostedKeys, ModifiersTheUserHoldsDoNotChangeThePressAndAreHeldAgainAfter) {
  TextWindow editor("tessaly-test-editor", "hello world", dir.path() / "editor.txt");
  start();
  XInput input;
  input.focus(editor.window());
  input.press("Control_L", true);
  // Control+BackSpace would take the whole word.
  postKey(editor.pid(), q::kVK_Delete, 0);
  // One letter less shows a plain BackSpace; with Control still down the word would go and leave
  // "hello ".
  EXPECT_TRUE(editor.waitForText("hello worl"));
  char keys[32];
  XQueryKeymap(input.display(), keys);
  KeyCode control = XKeysymToKeycode(input.display(), XStringToKeysym("Control_L"));
  // The key map holds one bit for each key code, eight to a byte: code 37 would be bit 5 of byte
  // 4. A set bit means that Control is down again after the posted press.
  EXPECT_TRUE(keys[control / 8] & (1 << (control % 8)));
  input.press("Control_L", false);
}

TEST_F(PostedKeys, AKeyForAProcessWithoutTheFocusIsNotTyped) {
  TextWindow editor("tessaly-test-editor", "keep me", dir.path() / "editor.txt");
  TextWindow other("tessaly-test-other", "other", dir.path() / "other.txt", false, 600, 100);
  start();
  XInput input;
  input.focus(other.window());
  postKey(editor.pid(), q::kVK_Delete, 0);
  // What the focused window would do with it, had it been typed there: nothing arrives.
  postKey(other.pid(), q::kVK_Delete, 0);
  // This second Delete also marks the time by which the first would have shown. Had the first been
  // typed into the focused window as well, two letters would be gone and the text would end as
  // "oth".
  EXPECT_TRUE(other.waitForText("othe"));
  EXPECT_EQ(editor.text(), "keep me");
  EXPECT_EQ(other.text(), "othe");
}

}  // namespace
