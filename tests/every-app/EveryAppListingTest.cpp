// The two deeper probe listings: the attributed runs of a Slack field with its mark counts, and
// the window tree around a Word document.
#include <gtest/gtest.h>

#include "every-app/EngineHarness.h"
#include "platform/ax/Accessibility.h"

namespace tessaly {
namespace {

using namespace tessaly::testing;
namespace ax = platform::ax;

// The expected strings fix both the order of the marks and the leaving out of marks that don't
// occur. In the first row the two colons of :tada: count separately, while the thumbs-up counts
// once although it takes two UTF-16 units. A text without marks, the empty one included, gives a
// lone dash.
TEST(MarkCounts, InTheOrderOfTheTable) {
  struct Case {
    std::u16string text;
    std::string counts;
  } cases[] = {
      {u"Hi @anna :tada: \U0001F44D", "@\u00D71 :\u00D72 emoji\u00D71"},
      {u"nothing to see", "-"},
      {u"", "-"},
      {u"\uFFFC#tag `code` *b* _i_ ~s~", "obj\u00D71 #\u00D71 `\u00D72 *\u00D72 _\u00D72 ~\u00D72"},
      {u"\u2022 one\n\u2022 two\u2028", "bullet\u00D72 newline\u00D71 linesep\u00D71"},
      {u"::::", ":\u00D74"},
      {u"\u2764\U0001F600\U0001F600", "emoji\u00D72"},  // a heart without the emoji selector is text
      {u"lone \xD83D surrogate", "-"},
  };
  for (auto& c : cases) EXPECT_EQ(EveryAppEngine::counts(c.text), c.counts);
}

// Fixture with one focused message box whose text comes from a store, so a test can change text
// and styles and then ask the engine to look again.
struct RunListing : EngineHarness {
  std::shared_ptr<sim::Application> app;
  std::shared_ptr<Element> field;
  std::shared_ptr<sim::TextStore> store;

  void make(std::u16string text) {
    app = desktop->addApplication("com.tinyspeck.slackmacgap", "Slack");
    auto window = app->addWindow(CGRectMake(0, 0, 900, 700));
    field = window->makeChild("AXTextArea");
    field->setFrame(CGRectMake(20, 600, 860, 80));
    // Five classes go in, but the expected lines show `.ql-editor.a.b.c`: the box is described by
    // its first four classes, and `d` must not appear.
    field->set("AXDOMClassList",
               Value(ax::Array{Value(u"ql-editor"), Value(u"a"), Value(u"b"), Value(u"c"), Value(u"d")}));
    store = desktop->makeTextStore(std::move(text));
    field->showText({store});
    app->setFocused(field);
    desktop->activate(app);
    // Let work queued by focusing and activating finish here, so that a test's later `follow`
    // starts from a settled desktop.
    clock->runPending();
  }
  // Filters by prefix because the same follow also produces other probe lines. The bundle
  // identifier is part of the prefix, so another application's runs would not be counted here.
  std::vector<std::string> runLines() const {
    std::vector<std::string> out;
    for (auto& l : probes())
      if (l.rfind("com.tinyspeck.slackmacgap runs | ", 0) == 0) out.push_back(l);
    return out;
  }
};

// Offsets are UTF-16 units: "Hi " is 0+3, "@anna" 3+5, " :tada: " 8+8 and the thumbs-up 16+2,
// which adds up to the 18 chars of the line. The two styled ranges split the text into four runs,
// the unstyled stretches showing an empty attribute set.
TEST_F(RunListing, RunLine) {
  make(u"Hi @anna :tada: \U0001F44D");
  // The size 12.5 is printed as 12, and the Menlo font is what makes the run show MONO.
  store->addStyle({3, 5},
                  ax::Dictionary{{"AXFont", Value(ax::Dictionary{{"AXFontName", Value(u"Menlo-Regular")},
                                                                 {"AXFontSize", Value(12.5)}})},
                                 {"AXLink", Value(ax::URLValue{u"https://example.com/anna"})}});
  store->addStyle({16, 2}, ax::Dictionary{{"AXAttachment", Value(true)}, {"AXBackgroundColor", Value(1)}});
  // The element children are built separately from the styled text. They feed the `inside:` part,
  // where the number of > signs is the depth below the box, and a URL is reported by its presence,
  // not by its address.
  auto mention = field->makeChild("AXLink");
  mention->set("AXURL", Value(ax::URLValue{u"https://example.com/anna"}));
  mention->set("AXDOMClassList", Value(ax::Array{Value(u"mention")}));
  auto name = mention->makeChild("AXStaticText");
  name->set("AXValue", Value(u"@anna"));
  field->makeChild("AXImage")->setSubrole("AXEmoji");
  follow(app);
  auto lines = runLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "com.tinyspeck.slackmacgap runs | box .ql-editor.a.b.c | 18 chars [@\u00D71 :\u00D72 emoji\u00D71] | "
      "4 runs: 0+3 {}  [-] | 3+5 {Font,Link} font Menlo-Regular 12 MONO LINK [@\u00D71] | 8+8 {}  "
      "[:\u00D72] | 16+2 {Attachment,BackgroundColor} ATTACHMENT background [emoji\u00D71] | inside: >AXLink "
      ".mention - URL >>AXStaticText 5 chars [@\u00D71] >AXImage/AXEmoji - | 0 ms");
}

// The repeat filter for runs compares content: a second look at unchanged text adds nothing, while
// one typed character does.
TEST_F(RunListing, SameFieldTwiceWritesOneLineAndTypingAnother) {
  make(u"hello there");
  follow(app);
  engine->fieldChanged();
  EXPECT_EQ(runLines().size(), 1u);
  // Inserts at offset 11, the end of "hello there", without replacing anything.
  store->replace({11, 0}, u"!");
  engine->fieldChanged();
  EXPECT_EQ(runLines().size(), 2u);
  // The filter outlives application switches.
  follow(desktop->addApplication("com.apple.Terminal"));
  // Returning to the unchanged field adds no runs line. This differs from the ordinary field line,
  // which is written again after a switch.
  follow(app);
  EXPECT_EQ(runLines().size(), 2u);
}

// The longest text listed has 5000 units: 5001 gives no line, 5000 gives one. An empty text is
// skipped too, so the count stays at one after the last change.
TEST_F(RunListing, LengthLimits) {
  make(std::u16string(5001, u'x'));
  follow(app);
  EXPECT_TRUE(runLines().empty());
  store->setText(std::u16string(5000, u'x'));
  engine->fieldChanged();
  EXPECT_EQ(runLines().size(), 1u);
  store->setText(u"");
  engine->fieldChanged();
  EXPECT_EQ(runLines().size(), 1u);
}

// The text holds a mark and the field is focused, so the application's identity is what keeps the
// listing away.
TEST_F(RunListing, OnlySlack) {
  auto f = makePlainTextArea(*desktop, u"hello @there", "com.example.chat");
  f.app->setFocused(f.field);
  follow(f.app);
  EXPECT_TRUE(runLines().empty());
  EXPECT_EQ(countLines("com.example.chat runs"), 0u);
}

TEST_F(RunListing, AttributedTextFailureStillWalksTheElements) {
  make(u"hello");
  field->makeChild("AXStaticText")->set("AXValue", Value(u"hello"));
  // Fails just the parameterized request for the attributed string. The plain text still answers,
  // so the length and mark counts remain, the error number takes the place of the runs, and the
  // child elements are listed as usual.
  platform::sim::Fault noRuns;
  noRuns.op = platform::sim::Op::parameterized;
  noRuns.name = "AXAttributedStringForRange";
  noRuns.error = ax::kAXErrorNoValue;
  desktop->addFault(noRuns);
  follow(app);
  auto lines = runLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "com.tinyspeck.slackmacgap runs | box .ql-editor.a.b.c | 5 chars [-] | no attributed string (error "
      "-25212) | inside: >AXStaticText 5 chars [-] | 0 ms");
}

TEST_F(RunListing, AtMostSixtyRuns) {
  make(std::u16string(160, u'x'));
  // Styling each even offset makes neighbours differ, so 160 characters fall into 160 runs of
  // length one, well above the limit of 60.
  for (int k = 0; k < 80; ++k) store->addStyle({2 * k, 1}, ax::Dictionary{{"AXLink", Value(true)}});
  follow(app);
  auto lines = runLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" | 60 runs: 0+1 {Link} LINK [-] | 1+1 {}  [-] |"), std::string::npos) << lines[0];
  // With one character per run, the sixtieth run is 59+1. A run at 60+1 would be the sixty-first,
  // so its absence shows where the list was cut.
  EXPECT_EQ(lines[0].find("60+1"), std::string::npos);
  EXPECT_EQ(engine->lastRunsSignature, "160|60|0|-");
}

// Each of the 45 children heads a chain four levels deep. Three listed levels would make 135
// entries, so both the depth limit and the limit of 60 entries take effect.
TEST_F(RunListing, ElementWalkIsBounded) {
  make(u"hello");
  for (int i = 0; i < 45; ++i) {
    auto child = field->makeChild("AXGroup");
    child->makeChild("AXGroup")->makeChild("AXGroup")->makeChild("AXStaticText");
  }
  follow(app);
  auto lines = runLines();
  ASSERT_EQ(lines.size(), 1u);
  // 60 entries of at most three levels: the fourth level is never listed.
  EXPECT_EQ(lines[0].find(">>>>"), std::string::npos);
  EXPECT_EQ(engine->lastRunsSignature, "5|1|60|-");
}

// Fixture with a two-page document whose pages are separate text areas, focused through
// `doc.field`.
struct Tree : EngineHarness {
  SimField doc;
  void make() {
    doc = makePagedDocument(*desktop, {u"First page.", u"Second page."});
    // The two pages get different labels so that the listing shows both forms: the role
    // description in quotes for the first, `id=` for the second.
    doc.parts[0]->set("AXRoleDescription", Value(u"text entry area"));
    doc.parts[1]->set("AXIdentifier", Value(u"Body"));
    doc.app->setFocused(doc.field);
    clock->runPending();
  }
  // The trailing space in the prefix matters little for the header but keeps the match to lines
  // that begin with the word itself; headers and numbered group lines are both returned.
  std::vector<std::string> treeLines() const {
    std::vector<std::string> out;
    for (auto& l : probes())
      if (l.rfind("tree ", 0) == 0) out.push_back(l);
    return out;
  }
};

// Elements come parent first, with one leading dot per level below the window. The seven are the
// window, scroll area, layout area, and a group and text area for each page. The shared ranges are
// offsets into the whole document: the first page has 11 characters, so the second starts at 11
// and runs for 12.
TEST_F(Tree, ListingOfAWordWindow) {
  make();
  follow(doc.app);
  EXPECT_EQ(
      treeLines(),
      (std::vector<std::string>{
          "tree com.microsoft.Word | 7 elements",
          "tree com.microsoft.Word #0 | AXWindow/AXStandardWindow 0,25 1000x900 ; .AXScrollArea 0,60 "
          "1000x865 "
          "; ..AXLayoutArea 0,60 1000x865 ; ...AXGroup 100,80 800x1000 ; ....AXTextArea 'text entry area' "
          "150,130 700x900 text 11 chars, cell ends 0, paragraphs 0, shared 0+11 <- FOCUSED <- page ; "
          "...AXGroup 100,1100 800x1000 ; ....AXTextArea id=Body 150,1150 700x900 text 12 chars, cell ends "
          "0, paragraphs 0, shared 11+12 <- page"}));
  EXPECT_EQ(countLines("document com.microsoft.Word |"), 1u);
}

// Moving the focus between pages writes a document line each time, but the tree has its own time
// limit. Five seconds after the first tree it is held back; at eleven seconds it is written again.
TEST_F(Tree, AtMostOncePerTenSeconds) {
  make();
  follow(doc.app);
  EXPECT_EQ(countLines("tree com.microsoft.Word | "), 1u);
  clock->advance(5);
  doc.app->setFocused(doc.parts[1]);
  clock->runPending();
  EXPECT_EQ(countLines("document com.microsoft.Word |"), 2u);
  EXPECT_EQ(countLines("tree com.microsoft.Word | "), 1u);
  clock->advance(6);
  doc.app->setFocused(doc.parts[0]);
  clock->runPending();
  EXPECT_EQ(countLines("document com.microsoft.Word |"), 3u);
  EXPECT_EQ(countLines("tree com.microsoft.Word | "), 2u);
}

TEST_F(Tree, AtMostSixHundredElementsInGroupsOfTwentyFive) {
  make();
  for (int i = 0; i < 1000; ++i) doc.window->makeChild("AXStaticText");
  follow(doc.app);
  auto lines = treeLines();
  // One header plus 600 / 25 = 24 groups, numbered #0 to #23. The 1000 added children make sure
  // the element limit is reached.
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0], "tree com.microsoft.Word | 600 elements");
  EXPECT_EQ(lines[1].rfind("tree com.microsoft.Word #0 | AXWindow/AXStandardWindow ", 0), 0u);
  EXPECT_EQ(lines[24].rfind("tree com.microsoft.Word #23 | ", 0), 0u);
}

TEST_F(Tree, ElementsReachedTwiceAreListedOnce) {
  make();
  auto shared = doc.window->makeChild("AXGroup");
  // The new group is now reachable both as a child of the window and through the scroll area's
  // contents, and it points back to the window, which closes a loop. The walk must remember what
  // it has seen: 7 elements plus this one give 8.
  doc.window->children()[0]->set("AXContents", Value(shared->handle()));
  shared->set("AXChildrenInNavigationOrder", Value(ax::Array{Value(doc.window->handle())}));
  follow(doc.app);
  auto lines = treeLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "tree com.microsoft.Word | 8 elements");
}

TEST_F(Tree, DeadlineIsReported) {
  make();
  for (int i = 0; i < 30; ++i) doc.window->makeChild("AXStaticText");
  // At 0.01 s an answer, about 80 answers fit into the 0.8 s limit, too few to read all the
  // details of 37 elements. What was read up to then is still written, with the stop noted in the
  // header.
  doc.app->setAnswerDelay(0.01);
  follow(doc.app);
  auto lines = treeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(" elements, stopped at 0.8 s"), std::string::npos) << lines[0];
}

// The Pages document does get its document line, which shows that the probe ran and that the tree
// alone was withheld.
TEST_F(Tree, OnlyWord) {
  auto pages = makePlainTextArea(*desktop, u"A Pages document.", "com.apple.Pages");
  pages.app->setFocused(pages.field);
  follow(pages.app);
  EXPECT_EQ(countLines("document com.apple.Pages |"), 1u);
  EXPECT_EQ(countLines("tree "), 0u);
}

}  // namespace
}  // namespace tessaly
