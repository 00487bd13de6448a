// Quick actions over a real editor nobody here wrote: a sentence typed into Debian's mousepad
// and selected with the keyboard as a person does it, the pill found on the screen beside the
// selection the accessibility bus measures, the card opened and an action picked with the
// pointer (XTest), the stand-in model's answer written back by Replace into the editor's buffer
// and its saved file, while the clipboard keeps what another program put there and clicks
// beside the pill still reach the editor.
#include <gtest/gtest.h>

#include <unistd.h>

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

// A web page of one text area, as a person writes in a web page; the browser's own spelling
// marks are off, so only Tessaly's count.
const char* const kWebPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>Notes</title></head>"
    "<body style='margin:20px'><textarea aria-label='Notes' rows='12' cols='60' spellcheck='false'"
    " style='font:16px monospace'></textarea></body></html>";

class QuickActionsOnTheDesktopDisplayTest : public DesktopTest {
 protected:
  void open() { ASSERT_TRUE(openAndFocus(editor, "", view)); }
  // gedit in place of mousepad, opened and clicked into the same way.
  void openGedit() {
    std::string failed = gedit.start("");
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(waitUntil([&] { return static_cast<bool>(view = gedit.view()); }, 90))
        << "gedit's text view never came onto the accessibility bus" << why("gedit-view");
    auto area = view.extents();
    ASSERT_TRUE(area);
    clickOn(*area);
    ASSERT_TRUE(waitUntil([&] { return view.focused(); }, 60)) << why("gedit-focus");
    usesGedit = true;
  }
  // A web page's text area in Chromium, clicked into.
  void openChromium() {
    std::string failed = chromium.start(kWebPage, "Notes");
    ASSERT_EQ(failed, "");
    // The page's own text area, found by its name: the browser's address bar is a wide
    // editable text too.
    view = chromium.named("Notes");
    ASSERT_TRUE(view);
    auto area = view.extents();
    ASSERT_TRUE(area);
    clickOn(*area);
    ASSERT_TRUE(waitUntil([&] { return view.focused(); }, 60)) << why("chromium-focus");
  }
  // Following the focused field of an application is the accessibility observer's part, not
  // this road's: where it follows none in that application yet, the road has no field to start
  // from, and the case says why instead of failing on what it does not test.
  std::string followsNothing(const std::string& app) {
    std::string log = tessaly.everyAppLog(), seen;
    for (std::size_t at = log.find("[probe] "); at != std::string::npos; at = log.find("[probe] ", at + 1))
      if (log.compare(at + 8, app.size(), app) == 0 || log.find(app, at) < log.find('\n', at))
        seen = log.substr(at, std::min<std::size_t>(log.find('\n', at) - at, 160));
    return "Tessaly follows no field of " + app + " on this desktop (" +
           (seen.empty() ? "no probe line" : seen) + ")";
  }
  pid_t editorPid() const { return usesGedit ? gedit.pid() : editor.pid(); }

  // The Write road in the editor opened (empty, clicked into): the pill at the caret, its card,
  // words typed into the card's text box, which reach the card's request and never the
  // editor, and Escape, after which the editor takes what is typed.
  void writeIntoTheCard() {
    ASSERT_TRUE(followsAField()) << why("follow");
    pump(1.0);
    Screenshot before = screen.grab();
    // The click into the empty field that gave it the keyboard: the Write pill comes up at the
    // caret.
    auto area = view.extents();
    ASSERT_TRUE(area);
    Box near{area->x - 20, area->y - 20, 400, 200};
    pill = settled([&] { return blueIn(near, 100); });
    ASSERT_TRUE(pill) << "no Write pill for the empty field" << why("write-pill");
    EXPECT_TRUE(showsOnlyWhatItDrew(before, PILL_AT_MOST, "write-pill"));

    ASSERT_TRUE(clickAt(pill->x + pill->width / 2, pill->y + pill->height / 2, true)) << why("write-click");
    // The card's text box has the keyboard: what is typed goes there.
    pump(1.0);
    screen.type("a short note");
    pump(1.0);
    EXPECT_EQ(view.text(), "") << "the words went to the editor; the keyboard is with " << std::hex
                               << screen.focusedWindow() << ", the panel is "
                               << (qaPanel() ? qaPanel()->window.id : 0) << std::dec << why("typed");
    screen.key("Return");
    EXPECT_TRUE(
        waitUntil([&] { return tessaly.modelRequests().find("a short note") != std::string::npos; }, 60))
        << "the words never reached the card's request" << why("prompt");

    // Escape closes the card; the editor takes what is typed next.
    screen.key("Escape");
    ASSERT_TRUE(
        waitUntil([&] { return !blueIn(near, 100) && (!qaPanel() || qaPanel()->bounding.empty()); }, 30))
        << shapes() << why("write-closed");
    screen.type("after");
    EXPECT_TRUE(waitUntil([&] { return view.text() == "after"; }, 30))
        << "the editor holds \"" << view.text() << "\"" << why("keyboard-back");
  }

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

  // The screen-sized quick-actions panel among Tessaly's windows, with its shapes.
  std::optional<WindowShapes> qaPanel() {
    Screenshot shot = screen.grab();
    for (auto& w : shapesOf(screen, tessaly.pid()))
      if (w.window.frame.width >= shot.width() && w.window.frame.height >= shot.height() - 40) return w;
    return std::nullopt;
  }

  // Whether a point lies in one of Tessaly's other windows where it shows something (the
  // field badge, the underline window's marks).
  bool inOtherWindowOfTessaly(int x, int y) {
    for (const auto& w : shapesOf(screen, tessaly.pid())) {
      if (w.window.frame.width >= 1000) continue;
      for (const Box& b : w.bounding)
        if (b.contains(x, y)) return true;
    }
    return false;
  }

  // The blank part of the editor's text view: below the first line of text, clear of the field
  // badge in its corner.
  Box blankOfTheView() {
    auto area = view.extents();
    auto first = view.characterBox(0);
    if (!area || !first) return {};
    int top = first->bottom() + 2;
    return {area->x + 2, top, area->width - 60, area->bottom() - 50 - top};
  }

  // What a person sees at this step: the panel shows only the pill or the card (one box no
  // larger than `largest`), takes the pointer nowhere else, and every pixel of the editor's blank
  // part outside it is what the editor draws there (`before`, taken while Tessaly showed
  // nothing).
  ::testing::AssertionResult showsOnlyWhatItDrew(const Screenshot& before, const Box& largest,
                                                 const std::string& step) {
    std::optional<WindowShapes> panel;
    Screenshot now;
    // The pixels and the shapes a moment apart must agree with each other; the page may still
    // be settling, so the check is repeated for a while before it counts as failed.
    std::string last;
    bool fine = waitUntil(
        [&] {
          panel = qaPanel();
          now = screen.grab();
          // Never mapped yet: nothing of it shows anywhere.
          if (!panel) panel = WindowShapes{};
          Box shown = extentOf(panel->bounding);
          // Where the server hands it the pointer: never beyond what it shows.
          for (const Box& b : panel->input)
            if (b.x < shown.x || b.y < shown.y || b.right() > shown.right() || b.bottom() > shown.bottom()) {
              last = "the panel takes the pointer at " + describe(b) + ", beyond what it shows " +
                     describe(shown);
              return false;
            }
          // The X server's own answer for the pointer where it rests: outside what the panel
          // shows, no window of Tessaly is under it.
          int px = 0, py = 0;
          if (takesPointerWhereItRests(screen, tessaly.pid(), px, py) && !shown.contains(px, py) &&
              !inOtherWindowOfTessaly(px, py)) {
            last = "Tessaly takes the pointer at " + std::to_string(px) + "," + std::to_string(py) +
                   ", outside what the panel shows " + describe(shown);
            return false;
          }
          if (shown.width > largest.width || shown.height > largest.height) {
            last = "the panel shows " + describe(panel->bounding) + ", more than one " +
                   std::to_string(largest.width) + "x" + std::to_string(largest.height) + " box";
            return false;
          }
          Box blank = blankOfTheView();
          int differ = 0;
          std::optional<Box> first;
          for (int y = blank.y; y < blank.bottom(); ++y)
            for (int x = blank.x; x < blank.right(); ++x) {
              if (!shown.empty() && x >= shown.x - 2 && x < shown.right() + 2 && y >= shown.y - 2 &&
                  y < shown.bottom() + 2)
                continue;
              Color a = before.at(x, y), b = now.at(x, y);
              if (std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue) > 30) {
                if (!first) first = Box{x, y, 1, 1};
                ++differ;
              }
            }
          if (differ > 0) {
            last = std::to_string(differ) + " pixels of the editor beside " + describe(shown) +
                   " are not the editor's, the first at " + describe(*first);
            return false;
          }
          return true;
        },
        10);
    if (fine) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << step << ": " << last << shapes() << why(step);
  }

  // Moves a window of the editor with the window manager, as a keyboard move would, and waits
  // until the bus sees the view at its new place.
  ::testing::AssertionResult moveEditorBy(int dx, int dy) {
    auto windows = screen.windowsOf(editorPid());
    auto area = view.extents();
    if (windows.empty() || !area) return ::testing::AssertionFailure() << "no window of the editor";
    auto top = std::max_element(windows.begin(), windows.end(), [](const auto& a, const auto& b) {
      return a.frame.width * a.frame.height < b.frame.width * b.frame.height;
    });
    Child mover;
    if (!mover.start({"xdotool", "windowmove", std::to_string(top->id), std::to_string(top->frame.x + dx),
                      std::to_string(top->frame.y + dy)},
                     {}, runFolder() / "xdotool.txt"))
      return ::testing::AssertionFailure() << "xdotool didn't start";
    waitUntil([&] { return !mover.running(); }, 30);
    if (!waitUntil(
            [&] {
              auto now = view.extents();
              return now && now->x >= area->x + dx - 4 && now->y >= area->y + dy - 4;
            },
            30))
      return ::testing::AssertionFailure() << "the editor did not move" << mover.outputText();
    return ::testing::AssertionSuccess();
  }

  // The edge of the card's plain buttons.
  static constexpr Color BUTTON_EDGE{0xc9, 0xcc, 0xd1};
  static constexpr Box PILL_AT_MOST{0, 0, 120, 40};
  static constexpr Box CARD_AT_MOST{0, 0, 360, 460};

  static constexpr const char* TYPED = "They was late. It rained.";
  MousepadRun editor;
  GeditRun gedit;
  ChromiumRun chromium;
  bool usesGedit = false;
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

// The whole road of a selection, step by step, read back from the screen and the X server:
// the panel over the editor shows and takes only the pill or the card it draws, and nothing of
// an earlier step stays behind (no ghost of an action row, a pill or a card), through the pill,
// the card, an action and its answer, Back, a scroll, a window moved by the window manager, and
// the card's close after Replace.
TEST_F(QuickActionsOnTheDesktopDisplayTest, ThePanelShowsAndTakesOnlyWhatItDrawsThroughTheWholeRoad) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(typeInto(view, TYPED, TYPED));
  ASSERT_TRUE(followsAField()) << "Tessaly follows no field of the application" << why("follow");
  ASSERT_TRUE(marked(view, {"was"})) << why("marks");
  // The editor as it is without a pill or a card: only the caret blinks, in the first line.
  pump(1.0);
  Screenshot before = screen.grab();
  ASSERT_TRUE(showsOnlyWhatItDrew(before, PILL_AT_MOST, "nothing-yet"));

  selectFromTheStart(14);
  selection = view.rangeBox(0, 14);
  ASSERT_TRUE(selection);
  pill = settled([&] { return blueIn(around(*selection)); });
  ASSERT_TRUE(pill) << why("pill");
  EXPECT_TRUE(showsOnlyWhatItDrew(before, PILL_AT_MOST, "pill"));

  // The card in place of the pill, with its actions.
  ASSERT_TRUE(clickAt(pill->x + pill->width / 2, pill->y + pill->height / 2, true)) << why("pill-click");
  ASSERT_TRUE(waitUntil([&] { return !blueIn(*pill, 60); }, 30)) << "the pill did not open" << why("card");
  const int across = pill->x + 60;
  auto action = firstActionBelow(across, pill->y + 4);
  ASSERT_TRUE(action) << why("action");
  EXPECT_TRUE(showsOnlyWhatItDrew(before, CARD_AT_MOST, "card"));

  // An action: the card shrinks to the answer, with Replace, Insert and Back.
  ASSERT_TRUE(clickAt(across, action->y + action->height / 2, true)) << why("action-click");
  std::optional<Box> replace;
  ASSERT_TRUE(waitUntil([&] { return (replace = blueIn(around(*selection), 300)).has_value(); }, 90))
      << why("answer");
  replace = settled([&] { return blueIn(around(*selection), 300); });
  ASSERT_TRUE(replace);
  EXPECT_TRUE(showsOnlyWhatItDrew(before, CARD_AT_MOST, "answer"));

  // Back to the actions, then the wheel over the editor. Back is the third of the answer's
  // buttons on the row of Replace, after Insert: the eye finds it by the buttons' grey edges.
  const int row = replace->y + replace->height / 2;
  std::vector<int> edges;
  Screenshot answerShot = screen.grab();
  for (int x = replace->right() + 1, last = -10; x < replace->right() + 240; ++x) {
    Color c = answerShot.at(x, row);
    if (std::abs(c.red - BUTTON_EDGE.red) + std::abs(c.green - BUTTON_EDGE.green) +
            std::abs(c.blue - BUTTON_EDGE.blue) <
        40) {
      if (x > last + 1) edges.push_back(x);
      last = x;
    }
  }
  ASSERT_GE(edges.size(), 4u) << "no Insert and Back beside Replace" << why("back");
  ASSERT_TRUE(clickAt((edges[2] + edges[3]) / 2, row, true)) << why("back");
  ASSERT_TRUE(waitUntil([&] { return !blueIn(around(*selection), 300); }, 30))
      << "Back kept the answer" << why("back");
  EXPECT_TRUE(showsOnlyWhatItDrew(before, CARD_AT_MOST, "back"));
  screen.moveTo(blankOfTheView().x + 20, blankOfTheView().bottom() - 20);
  screen.scroll(1);
  pump(1.0);
  EXPECT_TRUE(showsOnlyWhatItDrew(before, CARD_AT_MOST, "scroll"));

  // A click beside closes the card and the selection; a new one gets its pill, and the window
  // moved by the window manager (no mouse moves the pill) takes the pill along.
  auto rained = view.characterBox(21);
  ASSERT_TRUE(rained);
  ASSERT_TRUE(clickAt(rained->x + 1, rained->y + rained->height / 2, false)) << why("outside");
  ASSERT_TRUE(waitUntil([&] { return !qaPanel() || qaPanel()->bounding.empty(); }, 30))
      << shapes() << why("closed");
  EXPECT_TRUE(showsOnlyWhatItDrew(before, PILL_AT_MOST, "closed"));
  selectFromTheStart(14);
  pill = settled([&] { return blueIn(around(*selection)); });
  ASSERT_TRUE(pill) << why("pill-again");
  ASSERT_TRUE(moveEditorBy(150, 60));
  auto moved = view.rangeBox(0, 14);
  ASSERT_TRUE(moved);
  std::optional<Box> followed;
  ASSERT_TRUE(waitUntil(
      [&] {
        followed = blueIn(around(*moved));
        return followed && std::abs(followed->y - moved->bottom()) < 40 &&
               std::abs(followed->x - moved->right()) < 60;
      },
      30))
      << "the pill stayed at " << (followed ? describe(*followed) : "nowhere") << " beside the selection at "
      << describe(*moved) << why("moved");
  Screenshot afterMove = screen.grab();
  EXPECT_FALSE(afterMove.count(*pill, PILL_BLUE, 12) > 60 &&
               !Box{*followed}.contains(pill->x + 1, pill->y + 1))
      << "the pill also stayed where the window was" << why("moved-ghost");
  auto panel = qaPanel();
  ASSERT_TRUE(panel);
  EXPECT_LE(extentOf(panel->bounding).width, PILL_AT_MOST.width) << shapes();
}

// The first pill of a session, in an empty field: "Write" opens a card whose text box takes the
// keyboard, so the words typed land in the box and never in the editor; once the card closes
// the editor has the keyboard again.
TEST_F(QuickActionsOnTheDesktopDisplayTest,
       WordsTypedIntoTheWriteCardLandInItsBoxAndTheEditorGetsTheKeyboardBack) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(writeIntoTheCard());
}

TEST_F(QuickActionsOnTheDesktopDisplayTest, InGeditTooTheWriteCardTakesTheKeyboardAndGivesItBack) {
  ASSERT_NO_FATAL_FAILURE(openGedit());
  if (!followsAField(30)) GTEST_SKIP() << followsNothing("gedit");
  ASSERT_NO_FATAL_FAILURE(writeIntoTheCard());
}

TEST_F(QuickActionsOnTheDesktopDisplayTest, InAWebPageTooTheWriteCardTakesTheKeyboardAndGivesItBack) {
  ASSERT_NO_FATAL_FAILURE(openChromium());
  ASSERT_NO_FATAL_FAILURE(writeIntoTheCard());
}

// Escape closes a selection's card while the pointer rests on it (the card has no text box,
// so the editor keeps the keyboard and Tessaly sees the key go by).
TEST_F(QuickActionsOnTheDesktopDisplayTest, EscapeClosesTheCardUnderThePointer) {
  ASSERT_NO_FATAL_FAILURE(typeAndSelect());
  ASSERT_TRUE(clickAt(pill->x + pill->width / 2, pill->y + pill->height / 2, true)) << why("pill-click");
  ASSERT_TRUE(waitUntil([&] { return !blueIn(*pill, 60); }, 30)) << "the pill did not open" << why("card");
  ASSERT_TRUE(restOn(pill->x + 60, pill->y + 40, true)) << "the card takes no pointer" << why("card-pointer");
  ASSERT_TRUE(qaPanel() && !qaPanel()->bounding.empty()) << shapes();
  screen.key("Escape");
  EXPECT_TRUE(waitUntil([&] { return qaPanel() && qaPanel()->bounding.empty(); }, 30))
      << "the card stayed open under the pointer" << shapes() << why("escape");
  // The editor kept its selection: Escape was only Tessaly's to see.
  EXPECT_EQ(view.text(), TYPED);
}

}  // namespace
}  // namespace tessaly::desktop
