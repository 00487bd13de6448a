// Every-app mode with an editor opened after Tessaly, as a person opens one: Debian's gedit joins
// the accessibility bus only a moment after its window came up and took the keyboard, and the
// text typed into it at once must still be followed, checked and marked, with no switch to
// another window and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

// Where the marks stand follows the editor, even when the editor tells nothing of it: gedit sends
// no event at all when its window is moved, and none of its text view when the view scrolls.
// Both times the marks go with their words, and none stays where the word was.
TEST_F(GeditDisplayTest, MarksGoWithTheirWordsWhenTheWindowMovesAndTheTextScrolls) {
  std::string lines;
  for (int i = 1; i <= 60; ++i)
    lines += i == 12 ? std::string("I recieved teh letter.\n") : "Line " + std::to_string(i) + " is fine.\n";
  ASSERT_EQ(editor.start(lines), "");
  Element view;
  ASSERT_TRUE(waitUntil(
      [&] {
        view = editor.view();
        // gedit keeps the file's last line break to itself.
        return view && (view.text() == lines || view.text() + "\n" == lines);
      },
      90))
      << why("opened");
  auto area = view.extents();
  ASSERT_TRUE(area);
  screen.click(area->x + 60, area->bottom() - 30);
  ASSERT_TRUE(waitUntil([&] { return view.focused(); }, 60)) << why("focus");
  screen.key("ctrl+Home");
  ASSERT_TRUE(followsAField()) << "Tessaly follows no field of gedit" << why("follow");
  ASSERT_TRUE(marked(view, {"recieved", "teh"})) << why("marks");
  // Followed for a while with nothing changing, so that what is known of the editor's places
  // has been kept.
  pump(3);

  // The marks stand where their word is now and nowhere near where it was.
  auto follows = [&](const Box& was, const char* step) {
    std::optional<Word> now;
    EXPECT_TRUE(waitUntil(
        [&] {
          Screenshot shot = screen.grab();
          now = wordIn(view, "teh");
          return now && (now->box.x != was.x || now->box.y != was.y) && underlined(shot, now->box) &&
                 !underlined(shot, was);
        },
        30))
        << step << ": the word " << (now ? describe(now->box) : std::string("?")) << ", was " << describe(was)
        << why(step);
    return now;
  };
  auto before = wordIn(view, "teh");
  ASSERT_TRUE(before);
  auto badgeBefore = settled([&] { return badge(screen, tessaly.pid()); });
  ASSERT_TRUE(badgeBefore) << why("badge");
  // Alt and a drag, from a quiet corner of the view: the window manager moves the window.
  screen.drag(area->x + 40, area->bottom() - 40, area->x + 140, area->bottom() + 20, "Alt_L");
  auto moved = follows(before->box, "window-moved");
  ASSERT_TRUE(moved);
  EXPECT_NEAR(moved->box.x - before->box.x, 100, 12) << "the window moved with the drag";
  // The badge at the field's corner goes with the window too.
  auto badgeFollows = [&](const Box& was, const Box& wordWas, const Box& wordNow, const char* step) {
    int dx = wordNow.x - wordWas.x, dy = wordNow.y - wordWas.y;
    std::optional<Box> now;
    EXPECT_TRUE(waitUntil(
        [&] {
          now = badge(screen, tessaly.pid());
          return now && std::abs(now->x - (was.x + dx)) <= 2 && std::abs(now->y - (was.y + dy)) <= 2;
        },
        30))
        << step << ": the badge is at " << (now ? describe(*now) : std::string("no place")) << ", was at "
        << describe(was) << why(step);
  };
  badgeFollows(*badgeBefore, before->box, moved->box, "badge-moved");

  // Moved back by another program (a tiling tool, a script): the window manager's drag above
  // made gedit tell of its focus, this makes it tell nothing at all.
  pump(2);
  auto windows = screen.windowsOf(editor.pid());
  ASSERT_FALSE(windows.empty());
  auto largest = std::max_element(windows.begin(), windows.end(), [](const auto& a, const auto& b) {
    return a.frame.width * a.frame.height < b.frame.width * b.frame.height;
  });
  Child mover;
  ASSERT_TRUE(mover.start({"xdotool", "windowmove", "--relative", std::to_string(largest->id), "-100", "-60"},
                          {}, runFolder() / "mover.txt"));
  waitUntil([&] { return !mover.running(); }, 30);
  auto back = follows(moved->box, "window-moved-back");
  ASSERT_TRUE(back);
  badgeFollows(*badgeBefore, before->box, back->box, "badge-moved-back");

  pump(2);
  area = view.extents();
  ASSERT_TRUE(area);
  screen.moveTo(area->x + area->width / 2, area->bottom() - 40);
  pump(0.3);
  screen.scroll(1);
  follows(back->box, "scrolled");
}

}  // namespace
}  // namespace tessaly::desktop
