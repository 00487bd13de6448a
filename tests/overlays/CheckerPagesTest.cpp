// The other pages, cells and comments of the focused document: which are listed, what the store
// is told of them, badge groups, table labels, the spacing of refreshes, the memory of page
// walks and the overlay controller's badge questions.
#include <gtest/gtest.h>

#include "CheckerFixture.h"

namespace tessaly::testing {
namespace {

using Strings = std::vector<std::string>;
using platform::foundation::CGRectMake;

// The view runs from y 60 down to y 900. Page 1's frame at y 1150 and a cell moved to y 2000 both
// lie below it, so tests can put elements out of view by their frame alone.
const CGRect VIEW = CGRectMake(0, 60, 1000, 840);
// The recording store calls a function answer with the recorded arguments, and this one uses just
// the first, the page count: 3 gives [0, 1, 2]. The focused page's index is among them, so these
// tests also rely on the checker skipping that page itself.
constexpr const char* ALL_PAGES = "(count) => [...Array(count).keys()]";

// Fixture for the page tests. Most of them lay out structure in `fields`, keyed by element handle,
// before calling fieldChanged. Tests that call useLiveFields let the checker read the structure of
// the simulated Word document instead, and nothing put in `fields` reaches that checker.
class CheckerPagesTest : public CheckerTest {
 protected:
  // A paged document whose pages share one text, laid out for the fake structure: every body
  // is paged, its page is its parent group, the document's bodies are all of them.
  struct Paged {
    SimField doc;
    // Runs parallel to `groups`: groups[i] is the parent of bodies[i], and is what the fake
    // structure reports as its page element.
    std::vector<AXUIElement> bodies;
    std::vector<AXUIElement> groups;
  };
  // Each body gets the full list of bodies and the same viewport, so a test may focus whichever
  // page it likes and the checker still finds the whole document. The layout has to be in place
  // before fieldChanged, which reads it.
  Paged paged(const std::vector<std::u16string>& texts) {
    Paged p{makePagedDocument(*desktop, texts), {}, {}};
    for (auto& body : p.doc.parts) {
      p.bodies.push_back(body->handle());
      p.groups.push_back(body->parent()->handle());
    }
    for (std::size_t i = 0; i < p.bodies.size(); ++i) {
      fields->paged[p.bodies[i]] = true;
      fields->page.insert_or_assign(p.bodies[i], p.groups[i]);
      fields->bodies[p.bodies[i]] = p.bodies;
      fields->viewports[p.bodies[i]] = VIEW;
    }
    return p;
  }
  // Makes a field for an element of the document while keeping the document's application element,
  // pid and bundle identifier, so one page can be focused in place of another.
  std::shared_ptr<FocusedField> fieldOf(const SimField& doc, const AXUIElement& element) {
    return std::make_shared<FocusedField>(element, doc.appElement(), doc.app->pid(), doc.app->bundleID());
  }
  std::shared_ptr<FocusedField> fieldOf(const WordDocument& doc,
                                        const std::shared_ptr<platform::sim::Element>& e) {
    return doc.fieldFor(e);
  }
  static std::vector<std::u16string> texts(const std::vector<EveryAppChecker::Page>& pages) {
    std::vector<std::u16string> out;
    for (const auto& p : pages) out.push_back(p.text);
    return out;
  }
  // Turns kinds into their raw strings, so that a failed comparison prints readable names and the
  // order of the list is checked too.
  static std::vector<std::string> kinds(const std::vector<EveryAppChecker::Page>& pages) {
    std::vector<std::string> out;
    for (const auto& p : pages) out.emplace_back(EveryAppChecker::Page::rawValue(p.kind));
    return out;
  }
};

// Parsing is case sensitive: "page" is a kind, while "Page" gives no value rather than a default.
TEST_F(CheckerPagesTest, KindsFromTheirRawValues) {
  using Kind = EveryAppChecker::Page::Kind;
  EXPECT_EQ(EveryAppChecker::Page::makeKind("page"), Kind::page);
  EXPECT_EQ(EveryAppChecker::Page::makeKind("cell"), Kind::cell);
  EXPECT_EQ(EveryAppChecker::Page::makeKind("comment"), Kind::comment);
  EXPECT_EQ(EveryAppChecker::Page::makeKind("Page"), std::nullopt);
  EXPECT_EQ(EveryAppChecker::Page::rawValue(Kind::comment), "comment");
}

TEST_F(CheckerPagesTest, OnlyThePagesOnScreenOtherThanTheFieldAreListed) {
  std::vector<std::u16string> pageTexts;
  for (int i = 0; i < 10; ++i) pageTexts.push_back(u"Page " + pf::toUTF16(std::to_string(i)) + u".");
  auto p = paged(pageTexts);
  // Index 2 is the focused page, 10 is one past the last of ten pages and -1 is before the first.
  // The checker has to drop all three, which leaves page 3 alone.
  answer("pagesOnScreen", "[2, 3, 10, -1]");
  // Indexes in the answer count positions in otherPages, not document pages, so 0 here means page
  // 3.
  answer("badgeGroups", "({focused: [], groups: [[0]]})");
  checker->fieldChanged(fieldOf(p.doc, p.bodies[2]));

  // documentPages keeps every body, on screen or not; the store's answer narrows otherPages alone.
  EXPECT_EQ(checker->documentPages, p.bodies);
  ASSERT_EQ(checker->otherPages.size(), 1u);
  const auto& page = checker->otherPages[0];
  EXPECT_EQ(page.kind, EveryAppChecker::Page::Kind::page);
  EXPECT_EQ(page.text, u"Page 3.");
  EXPECT_EQ(page.field->element, p.bodies[3]);
  EXPECT_EQ(page.field->givenBox, p.groups[3]);
  EXPECT_EQ(page.field->bundleID, "com.microsoft.Word");
  EXPECT_TRUE(page.positions);

  auto calls = takeCalls();
  // find drops the call's name, so the indexes below are the store function's arguments: page
  // count, view, maximum, then the frames the recorder collected by calling back for each page.
  auto onScreen = *find(calls, "pagesOnScreen");
  EXPECT_EQ(json(onScreen[0]), "10");
  EXPECT_EQ(json(onScreen[1]), "[0,60,1000,840]");
  EXPECT_EQ(json(onScreen[2]), "4");
  ASSERT_EQ(onScreen[3].asArray()->size(), 10u);
  EXPECT_EQ(json((*onScreen[3].asArray())[1]), "[150,1150,700,900]");
  // The outer brackets are the argument list and the next ones the list of pages. "Page 3." is 7
  // UTF-16 units long, so its single span covers 0 to 7.
  EXPECT_EQ(json(pf::Value(*find(calls, "setPages"))), R"([[{"code":[],"spans":[[0,7]],"text":"Page 3."}]])");
  // The focused field's badge box is 0; page 3's own page is the next box.
  EXPECT_EQ(json(pf::Value(*find(calls, "badgeGroups"))), "[[1],0]");
  EXPECT_EQ(checker->badgeGroups, (std::vector<std::vector<std::int64_t>>{{0}}));
  // The request names how many pages are on screen.
  auto logged = takeLines();
  // The +1 is page 3, counted apart from the focused field's own sentences.
  EXPECT_EQ(logged.back(),
            "[every-app] text changed in com.microsoft.Word: 0 sentences (+1 pages on screen), 0 to check");
}

// An empty page keeps its place in the list, unlike a blank table cell, which is left out.
TEST_F(CheckerPagesTest, AnEmptyPageIsListed) {
  auto p = paged({u"First.", u"", u"Third."});
  answer("pagesOnScreen", ALL_PAGES);
  checker->fieldChanged(fieldOf(p.doc, p.bodies[0]));
  EXPECT_EQ(texts(checker->otherPages), (std::vector<std::u16string>{u"", u"Third."}));
}

TEST_F(CheckerPagesTest, WithoutADocumentViewEverythingOfPagesIsEmptied) {
  auto p = paged({u"First.", u"Second."});
  answer("pagesOnScreen", ALL_PAGES);
  answer("badgeGroups", "({focused: [0], groups: [[0]]})");
  checker->fieldChanged(fieldOf(p.doc, p.bodies[0]));
  ASSERT_EQ(checker->otherPages.size(), 1u);
  // The fake structure reports no tables here, so both collections are filled by hand; otherwise
  // finding them empty later would prove nothing.
  checker->tableSizes.insert("1x1");
  checker->tables.push_back(p.groups[0]);
  takeCalls();

  fields->viewports.erase(p.bodies[0]);
  // Two seconds gets past the spacing of unforced refreshes. Without it the call below would
  // return before noticing that the viewport is gone.
  clock->advance(2);
  checker->refreshPages(false);
  EXPECT_TRUE(checker->otherPages.empty());
  EXPECT_TRUE(checker->focusedParts.empty());
  EXPECT_TRUE(checker->badgeGroups.empty());
  EXPECT_TRUE(checker->tables.empty());
  EXPECT_TRUE(checker->tableSizes.empty());
  auto calls = takeCalls();
  // One argument, an empty list: the store is told explicitly that no pages remain, instead of
  // being left with the old ones.
  EXPECT_EQ(json(pf::Value(*find(calls, "setPages"))), "[[]]");
  // A page went away: that is a change of the text on screen.
  EXPECT_TRUE(find(calls, "request"));
}

// Follows the spacing by what reaches the store: nothing one second after the field change, a full
// read after two. An unchanged read still ends in build, but request appears only once a page's
// text differs.
TEST_F(CheckerPagesTest, RefreshesAreSpacedAndCheckOnlyWhenAPageChanged) {
  auto p = paged({u"First.", u"Second."});
  answer("pagesOnScreen", ALL_PAGES);
  checker->fieldChanged(fieldOf(p.doc, p.bodies[0]));
  takeCalls();

  clock->advance(1.0);
  checker->refreshPages(false);
  EXPECT_TRUE(takeCalls().empty());

  clock->advance(1.0);
  checker->refreshPages(false);
  EXPECT_EQ(names(takeCalls()), (Strings{"pagesOnScreen", "setPages", "badgeGroups", "build"}));

  // The pages share one text store. "First." takes units 0 to 5, so unit 6 is the S of "Second.",
  // and replacing it changes the other page without touching the focused one.
  p.doc.store->replace({6, 1}, u"T");
  checker->refreshPages(true);  // forced: no wait
  EXPECT_EQ(names(takeCalls()), (Strings{"pagesOnScreen", "setPages", "badgeGroups", "request", "build"}));
  EXPECT_EQ(texts(checker->otherPages), std::vector<std::u16string>{u"Tecond."});

  checker->fieldChanged(nullptr);
  takeCalls();
  // Even a forced refresh makes no store call when no field is focused.
  checker->refreshPages(true);
  EXPECT_TRUE(takeCalls().empty());
}

TEST_F(CheckerPagesTest, BadgeGroupsAreReadLeniently) {
  struct Case {
    const char* answer;
    std::vector<std::int64_t> focused;
    // Fractions are cut to whole numbers (1.9 gives 1, 2.5 gives 2) and entries that are not
    // numbers are dropped. A group that is not a list becomes an empty group instead of vanishing,
    // so the groups after it keep their index: [2.5, null] stays at 2.
    std::vector<std::vector<std::int64_t>> groups;
  } cases[] = {
      {"({focused: [0, 'a', 1.9], groups: [[0, 1], 'x', [2.5, null]]})", {0, 1}, {{0, 1}, {}, {2}}},
      {"({groups: [[0, 1], 'x']})", {}, {{0, 1}, {}}},
      {"'nothing'", {}, {}},
      {"({focused: 3, groups: {}})", {}, {}},
  };
  auto p = paged({u"First.", u"Second."});
  answer("pagesOnScreen", ALL_PAGES);
  checker->fieldChanged(fieldOf(p.doc, p.bodies[0]));
  for (const auto& c : cases) {
    answer("badgeGroups", c.answer);
    // Forced, because the virtual clock does not move between cases and an unforced refresh would
    // be held back by the spacing.
    checker->refreshPages(true);
    EXPECT_EQ(checker->focusedParts, c.focused) << c.answer;
    EXPECT_EQ(checker->badgeGroups, c.groups) << c.answer;
  }
  // A missing function reads as no groups.
  checker->store->context().evaluateScript("delete QIVSentenceStore.badgeGroups;");
  checker->refreshPages(true);
  EXPECT_TRUE(checker->badgeGroups.empty());
}

TEST_F(CheckerPagesTest, TheCellsOfTheFocusedWordPageAreListed) {
  // Comes before the answers are set: it replaces the checker, and answer() writes into the script
  // context of whichever checker is current.
  useLiveFields();
  auto doc = makeWordDocument(*desktop, {{u"Body text.", std::nullopt, 2, 2, {u"A comment."}}});
  answer("pagesOnScreen", ALL_PAGES);
  // Positions 0 to 3 are the four cells and 4 is the comment. The cells join the field's own
  // badge, and the comment forms a group of its own.
  answer("badgeGroups", "(boxes) => ({focused: [0, 1, 2, 3], groups: [[4]]})");
  checker->fieldChanged(fieldOf(doc, doc.pages[0].body));

  const auto& page = doc.pages[0];
  EXPECT_EQ(checker->documentPages, std::vector<AXUIElement>{page.body->handle()});
  EXPECT_EQ(kinds(checker->otherPages), (Strings{"cell", "cell", "cell", "cell", "comment"}));
  ASSERT_EQ(checker->otherPages.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(checker->otherPages[i].field->element, page.cells[i]->handle());
    // The box decides which badge a part belongs to. All four cells name the page and the comment
    // names its thread, which is why the boxes sent to badgeGroups read 0,0,0,0,1.
    EXPECT_EQ(checker->otherPages[i].field->givenBox, page.page->handle());
    EXPECT_TRUE(checker->otherPages[i].positions);
  }
  const auto& comment = checker->otherPages[4];
  EXPECT_EQ(comment.field->element, page.comments[0]->handle());
  EXPECT_EQ(comment.field->givenBox, page.threads[0]->handle());
  EXPECT_EQ(comment.text, u"A comment.");
  EXPECT_EQ(checker->tableSizes, std::set<std::string>{"2x2"});
  EXPECT_EQ(checker->tables, std::vector<AXUIElement>{page.table->handle()});

  auto calls = takeCalls();
  // The cells share the field's own badge (its page); the comment has its thread.
  EXPECT_EQ(json(pf::Value(*find(calls, "badgeGroups"))), "[[0,0,0,0,1],0]");
  // Whether the comment's boxes can be measured, and with which correction, is found by the live
  // code, so the expected line is built from the result. The two badges are the field's own and
  // the comment's group.
  std::string fix(FocusedField::rawValue(comment.field->boundsFix));
  std::string summary =
      "[every-app] com.microsoft.Word on screen: 0 other page(s), 4 cell(s), 1 comment(s) (underlined: " +
      std::string(comment.positions ? "1, boxes " + fix : "0") + "), 2 badge(s)";
  auto logged = takeLines();
  EXPECT_NE(std::find(logged.begin(), logged.end(), summary), logged.end());

  // The same on screen again: no second summary line.
  checker->refreshPages(true);
  for (const auto& line : takeLines()) EXPECT_EQ(line.find(" on screen: "), std::string::npos) << line;
  // The parts of the field's own badge come first in the request.
  EXPECT_EQ(json(pf::Value(*find(calls, "request"))), R"([null,{"chat":false,"first":[0,1,2,3]}])");
}

TEST_F(CheckerPagesTest, BlankCellsAreLeftOutAndCommentsWithoutBoxesAreNotUnderlined) {
  auto doc = makeWordDocument(*desktop, {{u"Body.", std::nullopt, 1, 2, {u"Remark."}}});
  const auto& page = doc.pages[0];
  // Spaces and a line break only: this cell counts as blank, so one of the two cells remains in
  // the list.
  page.cells[0]->textView()->store->setText(u"  \n ");
  fields->page.insert_or_assign(page.body->handle(), page.page->handle());
  fields->bodies[page.body->handle()] = {page.body->handle()};
  fields->viewports[page.body->handle()] = VIEW;
  FakeFields::Walk walk;
  // Each part is an element, its badge box and a flag that is true for a comment.
  walk.parts = {{page.cells[0]->handle(), page.page->handle(), false},
                {page.cells[1]->handle(), page.page->handle(), false},
                {page.comments[0]->handle(), page.threads[0]->handle(), true}};
  fields->walks.insert_or_assign(page.page->handle(), walk);
  // Set to false for a cell as well, so that its positions staying true below shows the answer was
  // never asked for.
  fields->positions[page.cells[1]->handle()] = false;
  fields->positions[page.comments[0]->handle()] = false;
  answer("pagesOnScreen", ALL_PAGES);
  checker->fieldChanged(fieldOf(doc, page.body));

  EXPECT_EQ(kinds(checker->otherPages), (Strings{"cell", "comment"}));
  EXPECT_TRUE(checker->otherPages[0].positions);   // cells are never tested
  EXPECT_FALSE(checker->otherPages[1].positions);  // the comment's boxes cannot be measured
  auto logged = takeLines();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "[every-app] com.microsoft.Word on screen: 0 other page(s), 1 cell(s), 1 comment(s) "
                      "(underlined: 0), 1 badge(s)"),
            logged.end());
}

// A label counts as code only if its row and column counts match a table in tableSizes. The same
// words are ordinary text once no such table is on screen.
TEST_F(CheckerPagesTest, TableLabelsOfTablesOnScreenAreKeptOutOfChecks) {
  useLiveFields();
  const std::u16string label = u"Table, 3 rows, 2 columns, ";
  ASSERT_EQ(label.size(), 26u);
  // Both pages carry the label in their text, but only the first has a 3 by 2 table; the second is
  // made with 0 rows and 0 columns.
  auto doc = makeWordDocument(*desktop, {{label + u"cell one.", std::nullopt, 3, 2, {}},
                                         {label + u"cell two.", std::nullopt, 0, 0, {u"Note."}}});
  answer("pagesOnScreen", "[0]");

  // A cell of the first page is focused: the page's body is listed, with its label as code.
  checker->fieldChanged(fieldOf(doc, doc.pages[0].cells[0]));
  EXPECT_EQ(checker->tableSizes, std::set<std::string>{"3x2"});
  ASSERT_FALSE(checker->otherPages.empty());
  EXPECT_EQ(checker->otherPages[0].kind, EveryAppChecker::Page::Kind::page);
  auto setPages = *find(takeCalls(), "setPages");
  // The label's 26 units plus the 9 of "cell one." make the span of 35. The code range ends where
  // the cell's own words begin, after the label's trailing space.
  EXPECT_EQ(json((*setPages[0].asArray())[0]),
            R"({"code":[[0,26]],"spans":[[0,35]],"text":"Table, 3 rows, 2 columns, cell one."})");
  // The 4 by 2 label in the same text is not reported, since the only size known is 3x2.
  EXPECT_EQ(checker->tableLabels(label + u"x. Table, 4 rows, 2 columns, y"),
            (std::vector<std::vector<std::int64_t>>{{0, 26}}));

  // A comment of the second page: no table on screen, so nothing is a label.
  answer("pagesOnScreen", "[0]");
  checker->fieldChanged(fieldOf(doc, doc.pages[1].comments[0]));
  EXPECT_TRUE(checker->tableSizes.empty());
  setPages = *find(takeCalls(), "setPages");
  EXPECT_EQ(json((*setPages[0].asArray())[0]).substr(0, 11), R"({"code":[],)");
  EXPECT_TRUE(checker->tableLabels(label).empty());
}

TEST_F(CheckerPagesTest, PageWalksAreReusedForSixSecondsAndAtMostEightAreKept) {
  auto doc = makeWordDocument(*desktop, {{u"Body.", std::nullopt, 1, 2, {}}});
  const auto& page = doc.pages[0];
  fields->page.insert_or_assign(page.body->handle(), page.page->handle());
  fields->bodies[page.body->handle()] = {page.body->handle()};
  fields->viewports[page.body->handle()] = VIEW;
  FakeFields::Walk walk;
  walk.parts = {{page.cells[0]->handle(), page.page->handle(), false},
                {page.cells[1]->handle(), page.page->handle(), false}};
  walk.tables = {page.table->handle()};
  fields->walks.insert_or_assign(page.page->handle(), walk);
  answer("pagesOnScreen", ALL_PAGES);

  // Eight earlier walks are remembered; walking this page drops the oldest.
  for (int i = 0; i < 8; ++i) {
    auto other = doc.window->makeChild("AXGroup");
    checker->partsFound.push_back({other->handle(), {}, {}});
  }
  // Copied before fieldChanged, because the front entry is removed there and the indexes shift by
  // one.
  auto oldest = checker->partsFound[0].page;
  auto second = checker->partsFound[1].page;
  checker->fieldChanged(fieldOf(doc, page.body));
  ASSERT_EQ(checker->partsFound.size(), 8u);
  EXPECT_EQ(checker->partsFound.front().page, second);
  EXPECT_EQ(checker->partsFound.back().page, page.page->handle());
  EXPECT_NE(checker->partsFound.front().page, oldest);
  EXPECT_EQ(fields->walked.size(), 1u);
  EXPECT_EQ(checker->otherPages.size(), 2u);

  // Within six seconds an unforced read reuses the walk, filtered by what is in view.
  page.cells[1]->setFrame(CGRectMake(150, 2000, 300, 30));
  // Two seconds is enough for an unforced refresh to run, yet within the six for which a walk is
  // reused.
  clock->advance(2);
  checker->refreshPages(false);
  EXPECT_EQ(fields->walked.size(), 1u);
  EXPECT_EQ(checker->otherPages.size(), 1u);
  EXPECT_EQ(checker->tables, std::vector<AXUIElement>{page.table->handle()});
  EXPECT_FALSE(checker->walkParts);

  // Later the parts are walked again.
  clock->advance(5);
  checker->refreshPages(false);
  EXPECT_EQ(fields->walked.size(), 2u);
  EXPECT_TRUE(checker->walkParts);
  EXPECT_EQ(checker->partsFound.size(), 8u);
}

// Sets the checker's lists directly instead of going through the store, to test how badge
// questions combine them: no index means the focused field's own badge, and a number means that
// entry of badgeGroups.
TEST_F(CheckerPagesTest, BadgeQuestions) {
  auto f = plain(u"  \n");
  checker->fieldChanged(focused(f));
  std::shared_ptr<platform::sim::Element> e0, e1;
  auto page0 = sibling(f, u"", &e0);
  auto page1 = sibling(f, u"Other text.", &e1);
  // With a given box, page1's badge belongs to the window instead of its own element; page0 has
  // none.
  page1->givenBox = f.window->handle();
  checker->suggestions = {Suggestion{"f1", {0, 1}, u"", u"", u"", u""}};
  checker->otherPages = {
      {page0, EveryAppChecker::Page::Kind::page, true, u"", {{"p0", {0, 1}, u"", u"", u"", u""}}},
      {page1,
       EveryAppChecker::Page::Kind::cell,
       true,
       u"Other text.",
       {{"p1", {0, 1}, u"", u"", u"", u""}, {"p2", {1, 1}, u"", u"", u"", u""}}}};
  // There is no page 5, so that index has to be skipped. page1 is not among these parts, which is
  // why its text does not make badgeHasText true further down.
  checker->focusedParts = {0, 5};
  // Group 0 names page1 before page0, so its suggestions come out as p1, p2, p0, in the group's
  // order and not that of otherPages.
  checker->badgeGroups = {{1, 0}, {}};
  fields->badgeFrames[f.window->handle()] = CGRectMake(1, 2, 3, 4);
  fields->badgeFrames[f.field->handle()] = CGRectMake(5, 6, 7, 8);

  auto ids = [](const std::vector<Suggestion>& list) {
    Strings out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  };
  EXPECT_EQ(ids(checker->badgeSuggestions(std::nullopt)), (Strings{"f1", "p0"}));
  EXPECT_EQ(ids(checker->badgeSuggestions(0)), (Strings{"p1", "p2", "p0"}));
  EXPECT_TRUE(checker->badgeSuggestions(1).empty());
  EXPECT_TRUE(checker->badgeSuggestions(2).empty());
  EXPECT_TRUE(checker->badgeSuggestions(-1).empty());

  EXPECT_EQ(checker->badgeFrame(std::nullopt), CGRectMake(5, 6, 7, 8));
  // Group 0 gets the window's laid-out frame through page1's box. badgeBoxFrame below ignores
  // these laid-out values and gives the element's own frame on the simulated desktop.
  EXPECT_EQ(checker->badgeFrame(0), CGRectMake(1, 2, 3, 4));
  EXPECT_EQ(checker->badgeFrame(1), std::nullopt);                       // an empty group
  EXPECT_EQ(checker->badgeFrame(2), std::nullopt);                       // two groups only
  EXPECT_EQ(checker->badgeBoxFrame(0), CGRectMake(100, 100, 600, 400));  // the window itself
  EXPECT_EQ(checker->badgeBoxFrame(std::nullopt), CGRectMake(100, 130, 600, 370));
  checker->badgeGroups = {{7}};
  EXPECT_EQ(checker->badgeFrame(0), std::nullopt);  // no such page
  EXPECT_EQ(checker->badgeBoxFrame(0), std::nullopt);

  // Blank field text, and a focused part without text: nothing to badge; a part with only a
  // space still counts.
  EXPECT_FALSE(checker->badgeHasText());
  checker->otherPages[0].text = u" ";
  EXPECT_TRUE(checker->badgeHasText());
  // Emptied again so that the field's own text is the only thing that can make the next answer
  // true.
  checker->otherPages[0].text.clear();
  checker->text = u"x";
  EXPECT_TRUE(checker->badgeHasText());

  // The fake still has a frame for the old field, so getting none shows that the question depends
  // on a focused field.
  checker->fieldChanged(nullptr);
  EXPECT_EQ(checker->badgeFrame(std::nullopt), std::nullopt);
  EXPECT_EQ(checker->badgeBoxFrame(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tessaly::testing
