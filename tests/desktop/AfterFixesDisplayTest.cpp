// What the person has after Tessaly wrote fixes into a real editor (Debian's mousepad): the
// caret they left at the end of their text is at the end again, so what they type next lands
// there and not after the first fixed word; and what they had selected elsewhere (the primary
// selection, pasted with a middle click) is still theirs, though writing selected the words.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "desktop/DesktopFixture.h"

namespace tessaly::desktop {
namespace {

class AfterFixesDisplayTest : public DesktopTest {
 protected:
  // Opens the editor, types the text with mistakes and waits for their marks.
  void typeMistakes(const std::string& text, const std::vector<std::string>& mistakes) {
    ASSERT_TRUE(openAndFocus(editor, "", view));
    screen.key("ctrl+End");
    ASSERT_TRUE(typeInto(view, text, text));
    ASSERT_TRUE(followsAField()) << "Tessaly follows no field of the application" << why("follow");
    ASSERT_TRUE(marked(view, mistakes)) << why("marks");
  }
  void typeMistakes() { typeMistakes(typed, {"recieved", "teh", "realy"}); }

  static std::optional<std::string> primaryText() {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY));
    if (!text) return std::nullopt;
    std::string out = text;
    g_free(text);
    return out;
  }

  const std::string typed = "I recieved teh letter today. It was realy good.";
  const std::string fixed = "I received the letter today. It was really good.";
  MousepadRun editor;
  Element view;
};

TEST_F(AfterFixesDisplayTest, AfterFixAllTypedTextLandsAtTheEnd) {
  typeMistakes();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fixAllFromTheBadge());
  ASSERT_TRUE(waitUntil([&] { return view.text() == fixed; }, 60)) << view.text() << why("fixed");
  // Writing leaves the caret after each word it wrote; once all are written it is put back.
  const int end = static_cast<int>(fixed.size());
  EXPECT_TRUE(waitUntil([&] { return view.caret() == end; }, 20)) << "the caret is at " << view.caret();

  // The person goes on typing where they stopped.
  EXPECT_TRUE(typeInto(view, " END", fixed + " END")) << why("typed-after");
}

TEST_F(AfterFixesDisplayTest, ThePersonsPrimarySelectionIsTheirsAfterDirectFixes) {
  typeMistakes();
  if (HasFatalFailure()) return;
  // Selected in another program (this one) before the fixes.
  const std::string selected = "words selected elsewhere";
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), selected.c_str(), -1);
  ASSERT_TRUE(waitUntil([&] { return primaryText() == selected; }, 20));

  ASSERT_TRUE(fixAllFromTheBadge());
  ASSERT_TRUE(waitUntil([&] { return view.text() == fixed; }, 60)) << view.text() << why("fixed");
  EXPECT_TRUE(waitUntil([&] { return tessaly.everyAppLog().find("\"direct\": 3") != std::string::npos; }, 20))
      << why("direct");
  EXPECT_TRUE(waitUntil([&] { return primaryText() == selected; }, 20))
      << "the primary selection holds " << primaryText().value_or("nothing");
}

// A fix that only adds letters is one edit in the editor: one undo takes it back whole.
TEST_F(AfterFixesDisplayTest, OneUndoTakesBackAFixThatOnlyAddsLetters) {
  typeMistakes("It was realy good.", {"realy"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fixAllFromTheBadge());
  ASSERT_TRUE(waitUntil([&] { return view.text() == "It was really good."; }, 60))
      << view.text() << why("fixed");
  // The person undoes once Tessaly is done: an undo while it still reads back what it wrote
  // looks to it like a write the editor ignored, and it writes the fix again by pasting.
  ASSERT_TRUE(waitUntil([&] { return tessaly.everyAppLog().find("fixed all in ") != std::string::npos; }, 60))
      << why("done");
  screen.key("ctrl+z");
  EXPECT_TRUE(waitUntil([&] { return view.text() == "It was realy good."; }, 20))
      << "one undo left \"" << view.text() << "\"" << why("undo");
}

}  // namespace
}  // namespace tessaly::desktop
