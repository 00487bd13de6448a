// Every-app mode on single-line GTK entries of a real toolkit: a plain entry is checked and fixed
// like the editor, and the password entry beside it is never read, stored, sent or logged.
#include <gtest/gtest.h>

#include "desktop/DesktopFixture.h"

namespace tessaly::desktop {
namespace {

class EntryDisplayTest : public DesktopTest {
 protected:
  void focus(const Element& field) {
    auto box = field.extents();
    ASSERT_TRUE(box);
    clickOn(*box);
    ASSERT_TRUE(waitUntil([&] { return field.focused(); }, 60)) << why("focus");
    screen.key("End");
  }
  EntryWindowRun window;
};

TEST_F(EntryDisplayTest, APlainEntryIsFixedAndThePasswordBesideItNeverLeavesIt) {
  ASSERT_EQ(window.start(), "");
  Element entry = window.entry();
  Element password = window.password();

  // The password first, with words a checker would mark.
  const std::string secret = "Zq7xWv teh recieved";
  focus(password);
  screen.type(secret);
  ASSERT_TRUE(waitUntil([&] { return characterOffset(password.text(), password.text().size()) == 19; }, 60))
      << "the password entry holds " << characterOffset(password.text(), password.text().size())
      << " characters";

  const std::string typed = "It was realy late becuase of teh rain.";
  const std::string fixed = "It was really late because of the rain.";
  focus(entry);
  ASSERT_TRUE(typeInto(entry, typed, typed));
  ASSERT_TRUE(followsAField()) << "Tessaly follows no field of the application" << why("follow");
  ASSERT_TRUE(marked(entry, {"realy", "becuase", "teh"})) << why("marks");
  EXPECT_NE(tessaly.modelRequests().find("realy"), std::string::npos) << "the entry's text went to the model";

  const std::string kept = "copied before the fixes";
  setClipboardText(kept);
  ASSERT_TRUE(waitUntil([&] { return clipboardText() == kept; }, 20));
  ASSERT_TRUE(fixAllFromTheBadge());
  ASSERT_TRUE(waitUntil([&] { return entry.text() == fixed; }, 60)) << entry.text() << why("fixed");
  EXPECT_TRUE(waitUntil([&] { return clipboardText() == kept; }, 30))
      << "the clipboard holds " << clipboardText().value_or("nothing");

  // Back to the password, typed on, and back again: whatever the mode did with the password
  // entry has been done once the plain entry's next sentence is marked.
  focus(password);
  screen.type(" wich");
  pump(1.0);
  focus(entry);
  screen.type(" I has a cat.");
  ASSERT_TRUE(marked(entry, {"has"})) << why("second-marks");
  {
    auto box = password.extents();
    ASSERT_TRUE(box);
    Screenshot shot = screen.grab();
    EXPECT_EQ(shot.count(*box, MARK_RED, 30), 0) << "a mark over the password entry" << why("password-marks");
  }
  expectNoTraceOf(secret);
}

}  // namespace
}  // namespace tessaly::desktop
