// Every-app mode with a real editor nobody here wrote: Debian's mousepad under the test's own
// accessibility bus, typed into through XTest as a person types, Tessaly's marks read back from
// the screen and the fixes from the editor's buffer, its saved file and the clipboard.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/DesktopFixture.h"

namespace tessaly::desktop {
namespace {

class MousepadDisplayTest : public DesktopTest {
 protected:
  // Opens mousepad on a file with that text and puts the caret at its end by a click and a key.
  void open(const std::string& text) {
    ASSERT_TRUE(openAndFocus(editor, text, view));
    screen.key("ctrl+End");
  }

  MousepadRun editor;
  Element view;
};

TEST_F(MousepadDisplayTest, ATypedSentenceIsMarkedAndFixAllWritesItsCorrectionsBack) {
  open("");
  const std::string typed = "I recieved teh letter today. It was realy good.";
  const std::string fixed = "I received the letter today. It was really good.";
  ASSERT_TRUE(typeInto(view, typed, typed));

  // Followed and checked: the stand-in answered, and the marks sit under the mistaken words.
  ASSERT_TRUE(followsAField()) << "Tessaly follows no field of the application" << why("follow");
  ASSERT_TRUE(marked(view, {"recieved", "teh", "realy"})) << why("marks");
  EXPECT_NE(tessaly.modelLog().find("chat completion"), std::string::npos) << tessaly.modelLog();
  EXPECT_NE(tessaly.modelRequests().find("I recieved teh letter today."), std::string::npos)
      << "the sentence went to the model as it was typed";
  {
    Screenshot shot = screen.grab();
    auto right = wordIn(view, "letter");
    ASSERT_TRUE(right);
    EXPECT_FALSE(underlined(shot, right->box)) << "a right word is not marked" << why("right-word");
  }
  for (const char* word : {"recieved", "teh", "realy"}) {
    auto w = wordIn(view, word);
    ASSERT_TRUE(w);
    EXPECT_FALSE(windowsCovering(screen, tessaly.pid(), w->box).empty())
        << "no window of Tessaly over " << word << " " << describe(w->box);
  }

  // The user's own clipboard before the fixes.
  const std::string kept = "a note the user copied";
  setClipboardText(kept);
  ASSERT_TRUE(waitUntil([&] { return clipboardText() == kept; }, 20));

  ASSERT_TRUE(fixAllFromTheBadge());

  ASSERT_TRUE(waitUntil([&] { return view.text() == fixed; }, 60)) << view.text() << why("fixed");
  EXPECT_TRUE(waitUntil([&] { return clipboardText() == kept; }, 30))
      << "the clipboard holds " << clipboardText().value_or("nothing");
  EXPECT_TRUE(waitUntil(
      [&] {
        Screenshot shot = screen.grab();
        for (const char* word : {"received", "the", "really"})
          if (auto w = wordIn(view, word); !w || underlined(shot, w->box)) return false;
        return true;
      },
      60))
      << why("marks-gone");

  screen.key("ctrl+s");
  EXPECT_TRUE(waitUntil([&] { return savedAs(editor.file(), fixed); }, 60)) << readFile(editor.file());
}

// Characters outside the basic plane and combining marks before the mistakes: the bus counts
// code points, Tessaly counts UTF-16 units, and the marks must still sit on the right letters.
TEST_F(MousepadDisplayTest, MarksLandOnTheirCharactersAfterEmojiAndCombiningMarks) {
  open("");
  // U+1F600, "ne" with U+0301, U+1F44D with a skin-tone modifier (two units each).
  const std::string typed = "Caf\u00e9 \U0001F600 teh ne\u0301e realy \U0001F44D\U0001F3FD recieved it.";
  const std::string fixed = "Caf\u00e9 \U0001F600 the ne\u0301e really \U0001F44D\U0001F3FD received it.";
  ASSERT_TRUE(typeInto(view, typed, typed));
  ASSERT_TRUE(followsAField()) << "Tessaly follows no field of the application" << why("follow");
  ASSERT_TRUE(marked(view, {"teh", "realy", "recieved"})) << why("marks");

  // Each bar spans its word's characters as the bus measures them, not a neighbour's.
  Screenshot shot = screen.grab();
  for (const char* word : {"teh", "realy", "recieved"}) {
    auto w = wordIn(view, word);
    ASSERT_TRUE(w);
    int slack = w->box.height;  // about two spaces on each side
    Box band{w->box.x - slack, w->box.y + w->box.height / 2, w->box.width + 2 * slack, w->box.height / 2 + 6};
    auto bar = shot.find(band, MARK_RED, 30);
    ASSERT_TRUE(bar) << word;
    EXPECT_LE(std::abs(bar->x - w->box.x), 3)
        << word << ": bar " << describe(*bar) << ", word " << describe(w->box);
    EXPECT_LE(std::abs(bar->right() - w->box.right()), 3)
        << word << ": bar " << describe(*bar) << ", word " << describe(w->box);
  }
  for (const char* word : {"\U0001F600", "ne\u0301e", "it"}) {
    auto w = wordIn(view, word);
    ASSERT_TRUE(w);
    EXPECT_FALSE(underlined(shot, w->box)) << "a mark under a right word" << why("right-words");
  }

  // Written back at the right offsets too.
  ASSERT_TRUE(fixAllFromTheBadge());
  EXPECT_TRUE(waitUntil([&] { return view.text() == fixed; }, 60)) << view.text() << why("fixed");
}

// A card opens when the pointer rests on a mark, and the marks move with the text when the
// editor scrolls under the wheel.
TEST_F(MousepadDisplayTest, AHoverCardOpensOnAMarkAndTheMarksFollowAScroll) {
  // Long enough to scroll, with its start in view when the field is first measured (a field
  // whose measured characters all lie outside it gets no marks, only the badge's count).
  std::string lines;
  for (int i = 1; i <= 45; ++i) lines += "Line " + std::to_string(i) + " is fine.\n";
  open(lines);
  screen.key("ctrl+Home");
  for (int i = 0; i < 12; ++i) screen.key("Down");
  screen.type("I recieved teh letter.\n");
  ASSERT_TRUE(
      waitUntil([&] { return view.text().find("I recieved teh letter.\n") != std::string::npos; }, 60));
  ASSERT_TRUE(followsAField()) << "Tessaly follows no field of the application" << why("follow");
  ASSERT_TRUE(marked(view, {"recieved", "teh"})) << why("marks");

  auto word = wordIn(view, "teh");
  ASSERT_TRUE(word);
  Box c = centre(word->box);
  // Approached from the side, as a hand moves a mouse.
  screen.moveTo(c.x - 60, c.y);
  pump(0.2);
  screen.moveTo(c.x - 20, c.y);
  pump(0.2);
  screen.moveTo(c.x, c.y);
  std::optional<Box> card;
  ASSERT_TRUE(waitUntil([&] { return (card = panel(screen, tessaly.pid())).has_value(); }, 60))
      << why("card");
  EXPECT_LT(std::abs(card->y - word->box.bottom()), 200) << "the card is near its word: " << describe(*card);

  // Away from the card and the mark, then the wheel over the text.
  auto area = view.extents();
  ASSERT_TRUE(area);
  screen.moveTo(area->x + area->width / 2, area->bottom() - 40);
  pump(0.5);
  screen.scroll(2);
  std::optional<Word> moved;
  ASSERT_TRUE(waitUntil(
      [&] {
        moved = wordIn(view, "teh");
        return moved && moved->box.y < word->box.y - 20;
      },
      60))
      << "mousepad did not scroll";
  ASSERT_GT(moved->box.y, area->y) << "the word left the view";
  ASSERT_TRUE(waitUntil(
      [&] {
        Screenshot shot = screen.grab();
        auto now = wordIn(view, "teh");
        return now && underlined(shot, now->box) && !underlined(shot, word->box);
      },
      60))
      << why("scrolled");
}

}  // namespace
}  // namespace tessaly::desktop
