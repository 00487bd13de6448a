// Quick actions over a real editor nobody here wrote: a sentence typed into Debian's mousepad
// and selected with the keyboard as a person does it, the pill found on the screen beside the
// selection the accessibility bus measures, the card opened and an action picked with the
// pointer (XTest), the stand-in model's answer written back by Replace into the editor's buffer
// and its saved file, while the clipboard keeps what another program put there and clicks
// beside the pill still reach the editor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "desktop/DesktopFixture.h"
#include "desktop/DisplayPointerShape.h"

namespace tessaly::desktop {
namespace {

// The pill and the card's main button, as the page's style gives them, and the highlight of an
// action under the pointer.
constexpr Color PILL_BLUE{0x1f, 0x6f, 0xeb};
constexpr Color ACTION_HOVER{0xe8, 0xf0, 0xfe};

class QuickActionsOnTheDesktopDisplayTest : public DesktopTest {
 protected:
  void open() { ASSERT_TRUE(openAndFocus(editor, "", view)); }

  // The first characters of the buffer selected from its start, one Shift+Right at a time.
  void selectFromTheStart(int characters) {
    screen.key("ctrl+Home");
    for (int i = 0; i < characters; ++i) screen.key("shift+Right");
  }

  // Where the page's blue shows within a box, when there is enough of it to be a button.
  std::optional<Box> blueIn(const Box& region, int atLeast = 150) {
    Screenshot shot = screen.grab();
    if (shot.count(region, PILL_BLUE, 12) < atLeast) return std::nullopt;
    return shot.find(region, PILL_BLUE, 12);
  }

  // Tessaly's windows with their shapes, for messages.
  std::string shapes() {
    std::string out;
    for (const auto& w : shapesOf(screen, tessaly.pid()))
      out += "\n  window " + describe(w.window.frame) + ": shows " + describe(w.bounding) + "; takes " +
             describe(w.input);
    return out;
  }

  // Around a selection's box, wide enough for the pill on either side of it and the card below.
  static Box around(const Box& selection) {
    return {selection.x - 340, selection.y - 460, selection.width + 700, selection.height + 920};
  }

  // Rests the pointer on a point until Tessaly takes the pointer there (or, with `takes` false,
  // lets it through to what lies below), as a person waits for the pointer to land.
  bool restOn(int x, int y, bool takes) {
    screen.moveTo(x, y);
    return waitUntil([&] { return takesPointerAt(screen, tessaly.pid(), x, y) == takes; }, 20);
  }

  // A click at a point once Tessaly takes (or lets through) the pointer there.
  ::testing::AssertionResult clickAt(int x, int y, bool onTessaly) {
    if (!restOn(x, y, onTessaly))
      return ::testing::AssertionFailure() << "at " << x << "," << y << " Tessaly "
                                           << (onTessaly ? "never took" : "kept") << " the pointer";
    screen.click(x, y);
    return ::testing::AssertionSuccess();
  }

  // The first action of the card below the point: the pointer goes down the card until a row
  // lights up under it, as an eye follows the highlight.
  std::optional<Box> firstActionBelow(int x, int top) {
    for (int y = top; y < top + 200; y += 4) {
      screen.moveTo(x, y);
      Box near{x - 20, y - 2, 40, 5};
      if (waitUntil([&] { return screen.grab().count(near, ACTION_HOVER, 8) >= 60; }, 1.5))
        return screen.grab().find({x - 150, y - 20, 400, 40}, ACTION_HOVER, 8);
    }
    return std::nullopt;
  }

  // The sentences typed into a fresh editor, the first of them selected, and the pill found
  // beside the end of the selection.
  void typeAndSelect() {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(typeInto(view, TYPED, TYPED));
    ASSERT_TRUE(followsAField()) << "Tessaly follows no field of the application" << why("follow");
    selectFromTheStart(14);
    selection = view.rangeBox(0, 14);
    ASSERT_TRUE(selection);
    pill = settled([&] { return blueIn(around(*selection)); });
    ASSERT_TRUE(pill) << "no pill near the selection " << describe(*selection) << why("pill");
    EXPECT_LT(std::abs(pill->y - selection->bottom()), 40)
        << "pill " << describe(*pill) << ", selection " << describe(*selection);
    EXPECT_LT(std::abs(pill->x - selection->right()), 60)
        << "pill " << describe(*pill) << ", selection " << describe(*selection);
  }

  static constexpr const char* TYPED = "They was late. It rained.";
  MousepadRun editor;
  Element view;
  std::optional<Box> selection, pill;
};

TEST_F(QuickActionsOnTheDesktopDisplayTest, ASelectedSentenceIsRewrittenFromThePill) {
  // What the user copied in another program before.
  const std::string kept = "a line the user copied elsewhere";
  auto clip = runFolder() / "user-clip.txt";
  std::ofstream(clip) << kept;
  Child copier;
  ASSERT_TRUE(copier.start({"xclip", "-selection", "clipboard", "-quiet", clip.string()}, {},
                           runFolder() / "xclip.txt"));
  ASSERT_TRUE(waitUntil([&] { return clipboardText() == kept; }, 30)) << copier.outputText();

  ASSERT_NO_FATAL_FAILURE(typeAndSelect());

  // A click on the pill opens the card in its place.
  ASSERT_TRUE(clickAt(pill->x + pill->width / 2, pill->y + pill->height / 2, true)) << why("pill-click");
  ASSERT_TRUE(waitUntil([&] { return !blueIn(*pill, 60); }, 30)) << "the pill did not open" << why("card");

  // The card lies where the pill was: the first of its actions is picked.
  const int across = pill->x + 60;
  ASSERT_TRUE(restOn(across, pill->y + 40, true)) << "the card takes no pointer" << why("card-pointer");
  auto action = firstActionBelow(across, pill->y + 4);
  ASSERT_TRUE(action) << "no action lit up under the pointer" << why("action");
  ASSERT_TRUE(clickAt(across, action->y + action->height / 2, true)) << why("action-click");

  // The stand-in answers; the card's one blue button is Replace.
  std::optional<Box> replace;
  ASSERT_TRUE(waitUntil([&] { return (replace = blueIn(around(*selection), 300)).has_value(); }, 90))
      << "no answer with its Replace button" << why("answer");
  replace = settled([&] { return blueIn(around(*selection), 300); });
  ASSERT_TRUE(replace);
  EXPECT_NE(tessaly.modelRequests().find("They was late."), std::string::npos)
      << "the selection went to the model";
  ASSERT_TRUE(clickAt(replace->x + replace->width / 2, replace->y + replace->height / 2, true))
      << why("replace");

  const std::string fixed = "They were late. It rained.";
  ASSERT_TRUE(waitUntil([&] { return view.text() == fixed; }, 60)) << view.text() << why("replaced");
  EXPECT_TRUE(waitUntil([&] { return !blueIn(around(*selection)); }, 30))
      << "the card stayed open" << why("card-closed");
  pump(1.0);
  EXPECT_EQ(clipboardText(), std::optional<std::string>(kept)) << why("clipboard");

  // The editor has the keyboard again and saves the new text.
  screen.key("ctrl+s");
  EXPECT_TRUE(waitUntil([&] { return savedAs(editor.file(), fixed); }, 60))
      << readFile(editor.file()) << why("saved");
}

// The pill lies over the editor in a window as large as the screen, which must let every click
// beside the pill through to the editor.
TEST_F(QuickActionsOnTheDesktopDisplayTest, AClickBesideThePillReachesTheEditor) {
  ASSERT_NO_FATAL_FAILURE(typeAndSelect());

  // A click beside the pill reaches the editor: its caret moves into "rained".
  auto rained = view.characterBox(21);
  ASSERT_TRUE(rained);
  ASSERT_TRUE(clickAt(rained->x + 1, rained->y + rained->height / 2, false)) << why("outside");
  EXPECT_TRUE(waitUntil([&] { return view.caret() == 21 || view.caret() == 22; }, 30))
      << "the caret stayed at " << view.caret() << why("caret");
  EXPECT_TRUE(waitUntil([&] { return !blueIn(around(*selection)); }, 30))
      << "the pill stayed without a selection" << why("pill-gone");

  // Selected again, the pill comes back and takes the pointer as the first one did.
  selectFromTheStart(14);
  pill = settled([&] { return blueIn(around(*selection)); });
  ASSERT_TRUE(pill) << "no pill for the second selection" << why("pill-again");
  ASSERT_TRUE(restOn(pill->x + pill->width / 2, pill->y + pill->height / 2, true))
      << describe(*pill) << shapes() << why("pill-again-pointer");
}

}  // namespace
}  // namespace tessaly::desktop
