#pragma once
// The fixture of the end-to-end cases: the desktop of the test program, the screen and its input
// devices, and a Tessaly started for the case with its model ready.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "desktop/DisplayAccessibility.h"
#include "desktop/DisplayApplications.h"
#include "desktop/DisplayOverlays.h"
#include "desktop/DisplayScreen.h"
#include "desktop/DisplaySession.h"

namespace tessaly::desktop {

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& problem = Desktop::shared().problem();
    if (!problem.empty()) GTEST_SKIP() << "no desktop to test on: " << problem;
    ASSERT_TRUE(gtkReady());
    ASSERT_TRUE(accessibilityReady());
    ASSERT_TRUE(screen.ok() && screen.hasXTest()) << "the display has no XTest";
    std::string failed = tessaly.start();
    ASSERT_EQ(failed, "");
  }

  // What a failed step leaves to look at: the application's logs, a screenshot, the windows.
  std::string why(const std::string& step) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info ? info->name() : "case") + "-" + step;
    return "\n" + tessaly.diagnostics() + "\n--- screen: " + keepEvidence(screen, name);
  }

  static Box centre(const Box& box) { return {box.x + box.width / 2, box.y + box.height / 2, 1, 1}; }
  void clickOn(const Box& box) {
    Box c = centre(box);
    screen.click(c.x, c.y);
  }

  // Opens the editor on a file with that text and clicks into its text view, as a person
  // starts typing there; gives the view once it has the keyboard.
  ::testing::AssertionResult openAndFocus(MousepadRun& editor, const std::string& text, Element& view) {
    if (std::string failed = editor.start(text); !failed.empty())
      return ::testing::AssertionFailure() << "mousepad didn't start: " << failed;
    view = editor.view();
    if (!view) return ::testing::AssertionFailure() << "mousepad shows no text view";
    auto area = view.extents();
    if (!area) return ::testing::AssertionFailure() << "the text view has no place on the screen";
    clickOn(*area);
    if (!waitUntil([&] { return view.focused(); }, 60))
      return ::testing::AssertionFailure() << "the text view never took the keyboard" << why("focus");
    return ::testing::AssertionSuccess();
  }

  // Types as a person does and waits until the field holds what it should.
  ::testing::AssertionResult typeInto(const Element& field, const std::string& typed,
                                      const std::string& holds) {
    screen.type(typed);
    if (waitUntil([&] { return field.text() == holds; }, 60)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the field holds \"" << field.text() << "\"";
  }

  // A password typed into a field Tessaly must skip, and its first word, are nowhere it could have
  // gone: the model server's requests, the application's output and every file of its home.
  void expectNoTraceOf(const std::string& password) {
    for (const std::string& needle : {password.substr(0, password.find(' ')), password}) {
      EXPECT_EQ(tessaly.modelRequests().find(needle), std::string::npos)
          << "the password reached the model server";
      EXPECT_EQ(tessaly.output().find(needle), std::string::npos)
          << "the password is in the application's output";
      auto files = filesContaining(tessaly.home(), needle);
      EXPECT_TRUE(files.empty()) << "the password is in " << (files.empty() ? "" : files.front().string());
    }
  }

  // Tessaly says which field it follows ("<app> tier <n>, ...") once it follows one.
  bool followsAField(double seconds = 60) {
    return waitUntil([&] { return tessaly.everyAppLog().find(" tier ") != std::string::npos; }, seconds);
  }

  // Waits until the field shows a red bar under every one of the words.
  bool marked(const Element& field, const std::vector<std::string>& words, double seconds = 90) {
    return waitUntil(
        [&] {
          Screenshot shot = screen.grab();
          for (const auto& word : words) {
            auto w = wordIn(field, word);
            if (!w || !underlined(shot, w->box)) return false;
          }
          return true;
        },
        seconds);
  }

  // Waits until something is found at the same place twice in a row, as an eye waits for a
  // panel to stop moving before it clicks.
  std::optional<Box> settled(const std::function<std::optional<Box>()>& find, double seconds = 60) {
    std::optional<Box> last, now;
    waitUntil(
        [&] {
          now = find();
          bool same = now && last && now->x == last->x && now->y == last->y && now->width == last->width &&
                      now->height == last->height;
          last = now;
          if (!same) pump(0.15);
          return same;
        },
        seconds);
    return now && last ? now : std::nullopt;
  }

  // Fix all as a person does it: a click on the field badge, then on the list's "Fix all".
  ::testing::AssertionResult fixAllFromTheBadge() {
    auto shown = settled([&] { return badge(screen, tessaly.pid()); });
    if (!shown) return ::testing::AssertionFailure() << "no badge" << why("badge");
    clickOn(*shown);
    auto fixAll = settled([&]() -> std::optional<Box> {
      auto list = panel(screen, tessaly.pid());
      return list ? lowestButton(screen.grab(), *list) : std::nullopt;
    });
    if (!fixAll)
      return ::testing::AssertionFailure() << "the badge opened no list with a Fix all button" << why("list");
    clickOn(*fixAll);
    return ::testing::AssertionSuccess();
  }

  Screen screen;
  TessalyRun tessaly;
};

}  // namespace tessaly::desktop
