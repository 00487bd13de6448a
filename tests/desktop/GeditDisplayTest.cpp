// Every-app mode with an editor opened after Tessaly, as a person opens one: Debian's gedit joins
// the accessibility bus only a moment after its window came up and took the keyboard, and the
// text typed into it at once must still be followed, checked and marked, with no switch to
// another window and back.
#include <gtest/gtest.h>

#include <set>

#include "desktop/DesktopFixture.h"

// After everything else: Xlib's macros would clash with names in the headers above.
#include <X11/Xlib.h>

namespace tessaly::desktop {
namespace {

class GeditDisplayTest : public DesktopTest {
 protected:
  // Whether the keyboard is in one of the program's windows (or a window inside one).
  bool hasKeyboard(pid_t pid) {
    std::set<unsigned long> own;
    for (const auto& w : screen.windowsOf(pid)) own.insert(w.id);
    if (own.empty()) return false;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    bool inside = false;
    for (int depth = 0; focus > PointerRoot && depth < 32 && !inside; ++depth) {
      inside = own.count(focus) > 0;
      Window root = 0, parent = 0, *kids = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d, focus, &root, &parent, &kids, &count)) break;
      if (kids) XFree(kids);
      focus = parent == root ? 0 : parent;
    }
    XCloseDisplay(d);
    return inside;
  }

  GeditRun editor;
};

TEST_F(GeditDisplayTest, AnEditorOpenedAfterTessalyIsCheckedAsSoonAsItIsTypedInto) {
  // Tessaly is running (the fixture started it and its model is ready); now the editor.
  ASSERT_EQ(editor.start(""), "");
  ASSERT_TRUE(waitUntil([&] { return hasKeyboard(editor.pid()); }, 90))
      << "gedit's window never took the keyboard" << why("window");
  const std::string typed = "I recieved teh letter today. It was realy good.";
  screen.type(typed);
  Element view;
  ASSERT_TRUE(waitUntil(
      [&] {
        view = editor.view();
        return view && view.text() == typed;
      },
      90))
      << "gedit holds \"" << (view ? view.text() : std::string("(no view on the bus)")) << "\""
      << why("typed");

  ASSERT_TRUE(followsAField()) << "Tessaly follows no field of gedit" << why("follow");
  ASSERT_TRUE(marked(view, {"recieved", "teh", "realy"})) << why("marks");
  EXPECT_NE(tessaly.modelRequests().find("I recieved teh letter today."), std::string::npos)
      << "the sentence went to the model as it was typed";
  Screenshot shot = screen.grab();
  auto right = wordIn(view, "letter");
  ASSERT_TRUE(right);
  EXPECT_FALSE(underlined(shot, right->box)) << "a right word is not marked" << why("right-word");
  EXPECT_EQ(tessaly.everyAppLog().find("can't be observed"), std::string::npos) << tessaly.everyAppLog();

  // Quitting while the editor keeps sending events: the accessibility events thread must never
  // meet what the exit already took down (under scripts/sanitize every report counts too).
  Child typist;
  ASSERT_TRUE(typist.start({"xdotool", "type", "--delay", "3", std::string(300, 'x')}, {},
                           runFolder() / "typist.txt"));
  ASSERT_TRUE(waitUntil([&] { return view.text().size() > typed.size() + 30; }, 60)) << why("typist");
  EXPECT_EQ(tessaly.quit(), std::optional<int>(0)) << tessaly.output();
  // The typist ends by itself; one stopped between a key's press and its release would leave
  // the key held, and the server would repeat it into the next test's window.
  waitUntil([&] { return !typist.running(); }, 60);
  typist.stop();
  Child release;
  if (release.start({"xdotool", "keyup", "x"}, {}, runFolder() / "release.txt"))
    waitUntil([&] { return !release.running(); }, 10);
}

}  // namespace
}  // namespace tessaly::desktop
