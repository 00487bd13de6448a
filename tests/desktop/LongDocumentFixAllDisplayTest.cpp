// Fix-all over a long document in real editors (Debian's gedit and mousepad), whose fixes are
// written one per turn of the main loop: what the editor holds afterwards, over the bus and in
// the saved file, is exactly the corrected document, and the person's caret is where they left
// it at the end, so what they type next lands there.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "desktop/DesktopFixture.h"

namespace tessaly::desktop {
namespace {

constexpr int kLines = 400;
constexpr int kMistakes = 5;

// The lines of the document; gedit shows no newline after the last line, so there is none.
std::string line(int i, bool fixed) {
  bool wrong = i % (kLines / kMistakes) == 3;
  return "Line " + std::to_string(i + 1) + " of the notes: we checked " + (wrong && !fixed ? "teh" : "the") +
         " figures and wrote them down.";
}
std::string document(bool fixed) {
  std::string text;
  for (int i = 0; i < kLines; ++i) text += (i ? "\n" : "") + line(i, fixed);
  return text;
}

// How many lines of `text` (the document's lines, then whatever follows the last) are the
// corrected ones; -1 when a line is neither the original nor the corrected one.
int correctedLines(const std::string& text, std::string* rest) {
  int corrected = 0;
  std::size_t at = 0;
  for (int i = 0; i < kLines; ++i) {
    std::string a = line(i, false), b = line(i, true);
    if (text.compare(at, b.size(), b) == 0 && a != b) {
      ++corrected;
      at += b.size();
    } else if (text.compare(at, a.size(), a) == 0) {
      at += a.size();
    } else {
      return -1;
    }
    if (i + 1 < kLines) {
      if (text.compare(at, 1, "\n") != 0) return -1;
      ++at;
    }
  }
  if (rest) *rest = text.substr(at);
  return corrected;
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class LongDocumentFixAllDisplayTest : public DesktopTest {
 protected:
  // The number of suggestions in Tessaly's last status line for the application, once it is
  // done checking.
  int suggestionsFor(const std::string& app) {
    const std::regex status(std::regex_replace(app, std::regex("\\."), "\\.") +
                            R"( tier \d+, (\w+), (\d+) suggestions)");
    std::string log = tessaly.everyAppLog();
    int last = -1;
    for (std::sregex_iterator it(log.begin(), log.end(), status), end; it != end; ++it)
      last = (*it)[1].str() == "issues" ? std::stoi((*it)[2].str()) : -1;
    return last;
  }

  // The editor holds the long document with the caret at its end; once the mistakes are found,
  // fix-all runs from the badge's list.
  void fixAllAtTheEnd(const std::string& app, Element view, const std::filesystem::path& file) {
    auto area = view.extents();
    ASSERT_TRUE(area) << "the text view has no place on the screen";
    screen.click(area->x + 60, area->bottom() - 30);
    ASSERT_TRUE(waitUntil([&] { return view.focused(); }, 60)) << why("focus");
    screen.key("ctrl+End");
    ASSERT_TRUE(followsAField()) << why("follow");
    // Checked: the count of suggestions has stood still for a while (the list would change
    // under the click otherwise). A long document need not be checked to its end.
    int found = -1, same = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
          int now = suggestionsFor(app);
          same = now > 0 && now == found ? same + 1 : 0;
          found = now;
          pump(0.5);
          return same >= 20;
        },
        300))
        << "suggestions: " << found << why("checked");

    const std::string original = document(false);
    ASSERT_EQ(view.text(), original);
    ASSERT_TRUE(fixAllFromTheBadge());
    EXPECT_TRUE(waitUntil(
        [&] {
          return tessaly.everyAppLog().find("fixed all in " + app + ": [\"direct\": " +
                                            std::to_string(found) + "]") != std::string::npos;
        },
        60))
        << why("log");
    // Every found mistake fixed and nothing else changed.
    std::string rest;
    EXPECT_TRUE(waitUntil([&] { return correctedLines(view.text(), &rest) == found && rest.empty(); }, 20))
        << correctedLines(view.text(), &rest) << " of " << found << " lines corrected, then \"" << rest
        << "\"" << why("fixed");
    const std::string fixed = view.text();
    // The caret is where the person left it, at the end, and what they type goes there.
    EXPECT_TRUE(waitUntil([&] { return view.caret() == static_cast<int>(fixed.size()); }, 20))
        << "the caret is at " << view.caret() << " of " << fixed.size();
    const std::string wanted = fixed + " The END";
    EXPECT_TRUE(typeInto(view, " The END", wanted)) << why("typed-after");

    screen.key("ctrl+s");
    // gedit ends the saved file with a newline of its own.
    EXPECT_TRUE(waitUntil(
        [&] {
          std::string saved = fileText(file);
          return saved == wanted || saved == wanted + "\n";
        },
        30))
        << "the saved file ends \""
        << fileText(file).substr(fileText(file).size() > 80 ? fileText(file).size() - 80 : 0) << "\""
        << why("saved");
  }
};

TEST_F(LongDocumentFixAllDisplayTest, GeditGetsExactlyTheFixesAndTheCaretStaysAtTheEnd) {
  GeditRun editor;
  ASSERT_EQ(editor.start(document(false)), "");
  Element view;
  ASSERT_TRUE(waitUntil(
      [&] {
        view = editor.view();
        return view && view.text() == document(false);
      },
      120))
      << why("open");
  fixAllAtTheEnd("org.gnome.gedit", view, editor.file());
}

TEST_F(LongDocumentFixAllDisplayTest, MousepadGetsExactlyTheFixesAndTheCaretStaysAtTheEnd) {
  MousepadRun editor;
  ASSERT_EQ(editor.start(document(false)), "");
  Element view = editor.view();
  ASSERT_TRUE(view) << why("open");
  ASSERT_TRUE(waitUntil([&] { return view.text() == document(false); }, 60)) << why("open");
  fixAllAtTheEnd("org.xfce.mousepad", view, editor.file());
}

}  // namespace
}  // namespace tessaly::desktop
