// A long document in Debian's gedit, opened and then only read: a mistake far down, on line
// 1,200, is underlined once the person scrolls there, without typing anything. Sentences are
// checked a batch at a time, so this holds only when the batches go on after the first ones.
#include <gtest/gtest.h>

#include "desktop/DesktopFixture.h"

namespace tessaly::desktop {
namespace {

constexpr int kLines = 1500;
constexpr int kFarLine = 1200;

std::string document() {
  std::string text;
  for (int i = 1; i <= kLines; ++i) {
    const char* word = i == 3 ? "teh" : i == kFarLine ? "wierd" : "the";
    text += (i > 1 ? "\n" : "") + ("Line " + std::to_string(i) + " of the notes: we checked " + word +
                                   " figures and wrote them down.");
  }
  return text;
}

class LongDocumentScrollDisplayTest : public DesktopTest {};

TEST_F(LongDocumentScrollDisplayTest, AMistakeFarDownIsUnderlinedAfterScrollingThereWithoutAnEdit) {
  GeditRun editor;
  const std::string text = document();
  ASSERT_EQ(editor.start(text), "");
  Element view;
  ASSERT_TRUE(waitUntil(
      [&] {
        view = editor.view();
        return view && view.text() == text;
      },
      120))
      << why("open");
  auto area = view.extents();
  ASSERT_TRUE(area) << "the text view has no place on the screen";
  screen.click(area->x + 60, area->bottom() - 30);
  ASSERT_TRUE(waitUntil([&] { return view.focused(); }, 60)) << why("focus");
  screen.key("ctrl+Home");
  ASSERT_TRUE(followsAField()) << why("follow");
  ASSERT_TRUE(marked(view, {"teh"})) << why("first-mark");

  // To line 1,200 with the keys that move the caret and the view only (from the end, pages
  // up), as a person reading would.
  screen.key("ctrl+End");
  const std::string far = "Line " + std::to_string(kFarLine) + " of";
  const auto farAt = text.find(far);
  ASSERT_NE(farAt, std::string::npos);
  auto shown = [&](const std::optional<Word>& word) {
    return word && word->box.y >= area->y && word->box.bottom() <= area->bottom();
  };
  for (int i = 0; i < 60 && !shown(wordIn(view, "wierd", farAt)); ++i) {
    auto word = wordIn(view, "wierd", farAt);
    screen.key(!word || word->box.y < area->y ? "Page_Up" : "Page_Down");
    pump(0.3);
  }
  ASSERT_TRUE(shown(wordIn(view, "wierd", farAt))) << why("scrolled");
  ASSERT_EQ(view.text(), text) << "nothing was typed";
  EXPECT_TRUE(waitUntil(
      [&] {
        auto word = wordIn(view, "wierd", farAt);
        return shown(word) && underlined(screen.grab(), word->box);
      },
      180))
      << why("far-mark");
}

}  // namespace
}  // namespace tessaly::desktop
