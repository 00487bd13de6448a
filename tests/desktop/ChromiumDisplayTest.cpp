// Every-app mode over a web page in Chromium (its accessibility tree forced on, a profile of its
// own): a text area and an editable div are followed through the same roads as a toolkit's
// fields, marked under the right words on the screen and fixed as read back over the bus, the
// user's clipboard survives, and the password field beside them never reaches a log, a store or
// the model.
#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include "desktop/DesktopFixture.h"

namespace tessaly::desktop {
namespace {

// No spelling marks of the browser's own under the words: only Tessaly's count.
const char* const kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Letters</title>
<style>
  body { margin: 30px; font: 20px sans-serif; }
  textarea, div.note, input { display: block; box-sizing: border-box; width: 760px; margin: 0 0 28px 0;
                              font: 20px sans-serif; padding: 6px; border: 1px solid #777; }
  textarea, div.note { height: 130px; }
</style></head>
<body>
<textarea aria-label="Letter" spellcheck="false"></textarea>
<div class="note" contenteditable="true" aria-label="Notes" spellcheck="false"></div>
<input type="password" aria-label="Secret">
</body></html>
)";

// A word's box as the browser measures the range. Its boxes of single characters are not to be
// trusted: now and then one answers with the caret's place instead.
std::optional<Box> wordBox(const Element& field, const std::string& word) {
  std::string text = field.text();
  auto at = text.find(word);
  if (at == std::string::npos || !field) return std::nullopt;
  AtspiText* reader = atspi_accessible_get_text_iface(field.get());
  if (!reader) return std::nullopt;
  GError* error = nullptr;
  AtspiRect* rect =
      atspi_text_get_range_extents(reader, characterOffset(text, at), characterOffset(text, at + word.size()),
                                   ATSPI_COORD_TYPE_SCREEN, &error);
  g_object_unref(reader);
  if (error) g_error_free(error);
  if (!rect) return std::nullopt;
  Box box{rect->x, rect->y, rect->width, rect->height};
  g_free(rect);
  if (box.empty()) return std::nullopt;
  return box;
}

class ChromiumDisplayTest : public DesktopTest {
 protected:
  // Waits until the field shows a red bar under every one of the words.
  bool markedWords(const Element& field, const std::vector<std::string>& words, double seconds = 90) {
    return waitUntil(
        [&] {
          Screenshot shot = screen.grab();
          for (const auto& word : words) {
            auto box = wordBox(field, word);
            if (!box || !underlined(shot, *box)) return false;
          }
          return true;
        },
        seconds);
  }

  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(browser.start(kPage, "Letter"), "") << why("start");
  }

  // A click into the field, as a person starts writing there, and the caret at its end.
  void focus(const Element& field) {
    ASSERT_TRUE(field);
    auto box = field.extents();
    ASSERT_TRUE(box) << "the field has no place on the screen";
    clickOn(*box);
    ASSERT_TRUE(waitUntil([&] { return field.focused(); }, 60)) << why("focus");
    screen.key("ctrl+End");
  }

  // Typed, followed, marked under the mistaken words and not under a right one, fixed from the
  // badge with the clipboard kept.
  void checkAndFixAll(const Element& field, const std::string& typed, const std::string& fixed,
                      const std::vector<std::string>& mistaken, const std::string& right) {
    focus(field);
    ASSERT_TRUE(typeInto(field, typed, typed));
    ASSERT_TRUE(followsAField()) << "Tessaly follows no field of the page" << why("follow");
    ASSERT_TRUE(markedWords(field, mistaken)) << why("marks");
    {
      Screenshot shot = screen.grab();
      auto word = wordBox(field, right);
      ASSERT_TRUE(word);
      EXPECT_FALSE(underlined(shot, *word)) << "a right word is marked" << why("right-word");
    }
    const std::string kept = "the user's own clipboard";
    setClipboardText(kept);
    ASSERT_TRUE(waitUntil([&] { return clipboardText() == kept; }, 20));
    ASSERT_TRUE(fixAllFromTheBadge());
    ASSERT_TRUE(waitUntil([&] { return field.text() == fixed; }, 60)) << field.text() << why("fixed");
    EXPECT_TRUE(waitUntil([&] { return clipboardText() == kept; }, 30))
        << "the clipboard holds " << clipboardText().value_or("nothing");
  }

  ChromiumRun browser;
};

TEST_F(ChromiumDisplayTest, ATextAreaIsCheckedAndFixedAndThePasswordBesideItNeverLeavesIt) {
  Element letter = browser.named("Letter");
  Element secret = browser.named("Secret");
  ASSERT_TRUE(letter && secret);

  // The password first, with words a checker would mark.
  const std::string password = "Zq7xWv teh recieved";
  focus(secret);
  screen.type(password);
  ASSERT_TRUE(waitUntil([&] { return characterOffset(secret.text(), secret.text().size()) == 19; }, 60))
      << "the password field holds " << characterOffset(secret.text(), secret.text().size()) << " characters";

  checkAndFixAll(letter, "I recieved teh letter today. It was realy good.",
                 "I received the letter today. It was really good.", {"recieved", "teh", "realy"}, "letter");
  if (HasFatalFailure()) return;
  EXPECT_NE(tessaly.modelRequests().find("I recieved teh letter today."), std::string::npos)
      << "the sentence went to the model as it was typed";

  // Back to the password, typed on, and back again: whatever the mode did with the password
  // field has been done once the text area's next sentence is marked.
  focus(secret);
  screen.type(" wich");
  pump(1.0);
  focus(letter);
  screen.type(" I has a cat.");
  ASSERT_TRUE(marked(letter, {"has"})) << why("second-marks");
  {
    auto box = secret.extents();
    ASSERT_TRUE(box);
    Screenshot shot = screen.grab();
    EXPECT_EQ(shot.count(*box, MARK_RED, 30), 0) << "a mark over the password field" << why("password-marks");
  }
  expectNoTraceOf(password);
}

TEST_F(ChromiumDisplayTest, AnEditableDivIsCheckedAndFixed) {
  checkAndFixAll(browser.named("Notes"), "I will definately come tommorow to the seperate office.",
                 "I will definitely come tomorrow to the separate office.",
                 {"definately", "tommorow", "seperate"}, "office");
}

}  // namespace
}  // namespace tessaly::desktop
