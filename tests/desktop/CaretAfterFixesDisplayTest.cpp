// Where the person's next words go after Tessaly wrote fixes into a real editor (Debian's
// mousepad): the caret they left at the end of their text is at the end again, so what they
// type next lands there and not after the first fixed word.
#include <gtest/gtest.h>

#include "desktop/DesktopFixture.h"

namespace tessaly::desktop {
namespace {

class CaretAfterFixesDisplayTest : public DesktopTest {
 protected:
  MousepadRun editor;
  Element view;
};

TEST_F(CaretAfterFixesDisplayTest, AfterFixAllTypedTextLandsAtTheEnd) {
  ASSERT_TRUE(openAndFocus(editor, "", view));
  screen.key("ctrl+End");
  const std::string typed = "I recieved teh letter today. It was realy good.";
  const std::string fixed = "I received the letter today. It was really good.";
  ASSERT_TRUE(typeInto(view, typed, typed));
  ASSERT_TRUE(followsAField()) << "Tessaly follows no field of the application" << why("follow");
  ASSERT_TRUE(marked(view, {"recieved", "teh", "realy"})) << why("marks");

  ASSERT_TRUE(fixAllFromTheBadge());
  ASSERT_TRUE(waitUntil([&] { return view.text() == fixed; }, 60)) << view.text() << why("fixed");
  // Writing leaves the caret after each word it wrote; once all are written it is put back.
  const int end = static_cast<int>(fixed.size());
  EXPECT_TRUE(waitUntil([&] { return view.caret() == end; }, 20)) << "the caret is at " << view.caret();

  // The person goes on typing where they stopped.
  EXPECT_TRUE(typeInto(view, " END", fixed + " END")) << why("typed-after");
}

}  // namespace
}  // namespace tessaly::desktop
