// Document structure: shared pages, the page, comment thread and cell of a field, the badge
// element and its visible frame, the document's bodies, the parts of a page, table sizes and
// the viewport.
#include <gtest/gtest.h>

#include "every-app/FocusedField.h"
#include "fixtures/SimFixtures.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using platform::ax::AXUIElement;
using platform::ax::Value;
using platform::foundation::CGRectMake;
using platform::foundation::ScopedVirtualClock;

// Fixture for document tests. The clock is declared before the desktop, so virtual time is in
// place while the desktop is built and until it is gone. The everywhere rectangle spans -10000 to
// 90000 both ways, so walks that take a view leave out nothing for being out of sight.
struct Documents : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
  const CGRect everywhere = CGRectMake(-10000, -10000, 100000, 100000);

  // Keeps the order of the elements: the results are compared as vectors, so a right set in the
  // wrong order fails.
  static std::vector<AXUIElement> handles(const std::vector<std::shared_ptr<sim::Element>>& elements) {
    std::vector<AXUIElement> out;
    for (auto& e : elements) out.push_back(e->handle());
    return out;
  }
};

TEST_F(Documents, SharedPages) {
  auto three = makePagedDocument(*desktop, {u"one ", u"two ", u"three"});
  auto field = three.focusedField();
  EXPECT_EQ(field->sharedPages(), handles(three.parts));
  EXPECT_TRUE(field->isPaged());
  EXPECT_EQ(field->pageElement(), three.parts[0]->parent()->handle());
  EXPECT_EQ(field->documentBodies(), handles(three.parts));
  // A paged field has no badge of its own: the page carries it.
  EXPECT_FALSE(field->ownBadge());
  EXPECT_EQ(field->badgeElement(), three.parts[0]->parent()->handle());

  auto one = makePagedDocument(*desktop, {u"only page"});
  auto single = one.focusedField();
  // A document of a single page gives an empty list, not a list of one, and isPaged follows from
  // that.
  EXPECT_TRUE(single->sharedPages().empty());
  EXPECT_FALSE(single->isPaged());

  auto web = makeWebTextArea(*desktop, {{WebPart::Kind::text, u"text"}});
  EXPECT_TRUE(web.focusedField()->sharedPages().empty());
}

TEST_F(Documents, PageElements) {
  auto doc = makeWordDocument(*desktop, {{u"the body of the page", u"box"}});
  auto& page = doc.pages[0];
  EXPECT_EQ(doc.fieldFor(page.body)->pageElement(), page.page->handle());
  EXPECT_EQ(doc.fieldFor(page.textBox)->pageElement(), page.page->handle());

  // Directly under the layout area there is no page: the search starts at the parent.
  auto direct = doc.layout->makeChild("AXTextArea");
  EXPECT_FALSE(doc.fieldFor(direct)->pageElement());

  // Other applications without shared pages are not searched.
  auto notes = makePlainTextArea(*desktop, u"text");
  auto plain = notes.focusedField();
  EXPECT_FALSE(plain->pageElement());
  EXPECT_FALSE(plain->commentThread());
  EXPECT_FALSE(plain->isCell());
  EXPECT_EQ(plain->badgeElement(), notes.element());
  EXPECT_TRUE(plain->documentBodies().empty());
}

TEST_F(Documents, CommentsCellsAndTextBoxes) {
  auto doc = makeWordDocument(
      *desktop, {{u"the body of the page, longer than the rest", u"a text box", 2, 2, {u"a comment"}}});
  auto& page = doc.pages[0];
  // Each row is one kind of text area on the same page. A cell and a comment lead back to the
  // page's body, while a text box is its own body. The body's text is the longest on the page
  // because bodyOf, tested further down, chooses by length.
  struct Case {
    const char* name;
    std::shared_ptr<sim::Element> element;
    std::optional<AXUIElement> thread;
    bool cell, ownBadge;
    AXUIElement badge;
    std::vector<AXUIElement> bodies;
  } cases[] = {
      {"body", page.body, std::nullopt, false, false, page.page->handle(), {page.body->handle()}},
      {"text box", page.textBox, std::nullopt, false, true, page.textBox->handle(), {page.textBox->handle()}},
      {"cell", page.cells[1], std::nullopt, true, false, page.page->handle(), {page.body->handle()}},
      // A comment is a text area of its own too, but its thread carries the badge.
      {"comment",
       page.comments[0],
       page.threads[0]->handle(),
       false,
       true,
       page.threads[0]->handle(),
       {page.body->handle()}},
  };
  for (auto& c : cases) {
    auto field = doc.fieldFor(c.element);
    EXPECT_EQ(field->commentThread(), c.thread) << c.name;
    EXPECT_EQ(field->isCell(), c.cell) << c.name;
    EXPECT_EQ(field->ownBadge(), c.ownBadge) << c.name;
    EXPECT_EQ(field->badgeElement(), c.badge) << c.name;
    EXPECT_EQ(field->documentBodies(), c.bodies) << c.name;
    // The scroll area is the same for all four, however deep the text area sits.
    EXPECT_EQ(field->documentScroll(), doc.scroll->handle()) << c.name;
  }
}

TEST_F(Documents, ACommentOfABodyLaidOutOverPagesGivesThePages) {
  auto doc = makeWordDocument(*desktop, {{u"unused", std::nullopt, 0, 0, {u"a comment"}}});
  auto& page = doc.pages[0];
  // The body shows one part of a text shared with a second body elsewhere.
  auto shared = desktop->makeTextStore(u"first part second part");
  page.body->showText({shared, CFRange{0, 11}, true});
  // The second body hangs in a group of its own under the layout area, outside the comment's page.
  // A search of that page alone would miss it; only the shared text leads there.
  auto other = doc.layout->makeChild("AXGroup")->makeChild("AXTextArea");
  other->showText({shared, CFRange{11, 11}, true});
  auto field = doc.fieldFor(page.comments[0]);
  EXPECT_EQ(field->documentBodies(), (std::vector<AXUIElement>{page.body->handle(), other->handle()}));
}

TEST_F(Documents, AGivenBoxWinsAndIsWhereTheClipsStart) {
  auto doc = makeWordDocument(*desktop, {{u"the body of the page", std::nullopt, 0, 0, {u"comment"}}});
  auto& page = doc.pages[0];
  auto field = doc.fieldFor(page.comments[0]);
  // Without a given box the comment's thread would carry the badge, as in the cases above, so
  // getting the page back shows that the given box goes first.
  field->givenBox = page.page->handle();
  EXPECT_EQ(field->badgeElement(), page.page->handle());
  // Clips run from the inside out and begin above the box, so the page itself is not among them.
  EXPECT_EQ(field->boxClips(), (std::vector<AXUIElement>{doc.scroll->handle(), doc.window->handle()}));

  // A box that is no ancestor of the field: the field's own clips.
  auto notes = makePlainTextArea(*desktop, u"text");
  auto plain = notes.focusedField();
  // This page belongs to the other document's window, so walking up from the plain field never
  // meets it.
  plain->givenBox = doc.pages[0].page->handle();
  EXPECT_EQ(plain->boxClips(), plain->clips());
}

TEST_F(Documents, VisibleBadgeFrames) {
  auto doc = makeWordDocument(*desktop, {{u"the body of the page"}});
  auto& page = doc.pages[0];
  // In the first case the scroll area covers y 60 to 580 and the page y 80 to 1080, which leaves
  // 80 to 580, a height of 500. In the second the scroll area starts at x 2000, right of the
  // page's edge at 900, and is passed over instead of emptying the result. The height of 820 ends
  // at y 900, short of the page's 1080, so a further clip still counts.
  struct Case {
    const char* name;
    CGRect scroll;
    std::optional<CGRect> visible;
  } cases[] = {
      // The page (100, 80, 800, 1000) runs past the bottom of the scroll area.
      {"half out of view", CGRectMake(0, 60, 1000, 520), CGRectMake(100, 80, 800, 500)},
      {"a clip that does not meet the page", CGRectMake(2000, 60, 1000, 840), CGRectMake(100, 80, 800, 820)},
  };
  for (auto& c : cases) {
    doc.scroll->setFrame(c.scroll);
    auto field = doc.fieldFor(page.body);
    EXPECT_EQ(field->visibleBadgeFrame(), c.visible) << c.name;
  }
  // With no frame on the page there is nothing to cut down, and the answer is no frame at all
  // instead of an empty rectangle.
  page.page->setFrame(std::nullopt);
  EXPECT_FALSE(doc.fieldFor(page.body)->visibleBadgeFrame());
}

TEST_F(Documents, PartsOfAPage) {
  auto doc = makeWordDocument(*desktop, {{u"the body of the page", u"a box", 10, 3, {u"first", u"second"}}});
  auto& page = doc.pages[0];
  // Starts with a stale entry to show that parts replaces the list it is handed and does not
  // append to it.
  std::vector<AXUIElement> tables{page.body->handle()};
  auto parts = FocusedField::parts(page.page->handle(), everywhere, 10, tables);
  // The limit of 10 stops the walk inside the 30 cells, before any comment is reached.
  ASSERT_EQ(parts.size(), 10u);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    EXPECT_EQ(parts[k].element, page.cells[k]->handle()) << k;
    EXPECT_EQ(parts[k].box, page.page->handle()) << k;
    EXPECT_FALSE(parts[k].comment) << k;
  }
  // The table is listed although the limit cut its cells short.
  EXPECT_EQ(tables, (std::vector<AXUIElement>{page.table->handle()}));

  parts = FocusedField::parts(page.page->handle(), everywhere, 60, tables);
  // A limit of 60 is not reached: 10 rows of 3 cells give 30 parts and the two comments make 32.
  // The page's body and its text box are not counted as parts.
  ASSERT_EQ(parts.size(), 32u);
  for (std::size_t k = 0; k < 2; ++k) {
    // Comments come after the cells, at index 30 and 31, and their box is their own thread, where
    // a cell's box is the page.
    EXPECT_EQ(parts[30 + k].element, page.comments[k]->handle());
    EXPECT_EQ(parts[30 + k].box, page.threads[k]->handle());
    EXPECT_TRUE(parts[30 + k].comment);
  }
}

TEST_F(Documents, PartsOnlyWhereTheViewIs) {
  auto doc = makeWordDocument(*desktop, {{u"the body", std::nullopt, 25, 4}});
  auto& page = doc.pages[0];
  std::vector<AXUIElement> tables;
  // 100 cells, at most 60 parts.
  EXPECT_EQ(FocusedField::parts(page.page->handle(), everywhere, 60, tables).size(), 60u);

  // The first three rows (y 640 to 730) in view, the rows below skipped without a visit.
  auto view = CGRectMake(0, 600, 1000, 125);
  auto parts = FocusedField::parts(page.page->handle(), view, 60, tables);
  EXPECT_EQ(parts.size(), 12u);

  // A table out of view is neither entered nor listed, unless it is where the walk starts.
  auto away = CGRectMake(0, 5000, 10, 10);
  EXPECT_TRUE(FocusedField::parts(page.page->handle(), away, 60, tables).empty());
  // The calls before had the table in view, so an empty list here also shows that old entries are
  // cleared when nothing is found.
  EXPECT_TRUE(tables.empty());
  // Starting at the table itself skips the test against the view for that one element. Only the
  // list matters here, so the returned parts are ignored.
  FocusedField::parts(page.table->handle(), away, 60, tables);
  EXPECT_EQ(tables, (std::vector<AXUIElement>{page.table->handle()}));
}

TEST_F(Documents, ACommentThreadInACell) {
  auto doc = makeWordDocument(*desktop, {{u"the body", std::nullopt, 1, 1}});
  auto& page = doc.pages[0];
  // The fixture's cells are the text areas inside the table, so the cell element proper is one
  // step up.
  auto cell = page.cells[0]->parent();
  auto thread = cell->makeChild("AXGroup");
  // The identifier is what marks a plain group as a thread; without it the note would have no
  // thread to serve as its box.
  thread->set("AXIdentifier", Value(u"Comment thread"));
  auto note = thread->makeChild("AXTextArea");
  note->setFrame(CGRectMake(150, 640, 100, 20));
  std::vector<AXUIElement> tables;
  auto parts = FocusedField::parts(page.page->handle(), everywhere, 60, tables);
  // The cell's own text area comes first, then the note. Being inside a cell does not stop the
  // note from counting as a comment with the thread as its box.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].element, note->handle());
  EXPECT_EQ(parts[1].box, thread->handle());
  EXPECT_TRUE(parts[1].comment);
  // Text areas without a frame are never parts; bodies neither.
  note->setFrame(std::nullopt);
  EXPECT_EQ(FocusedField::parts(page.page->handle(), everywhere, 60, tables).size(), 1u);
}

TEST_F(Documents, TableSizes) {
  auto doc = makeWordDocument(*desktop, {{u"the body", std::nullopt, 10, 3}});
  // The size is given as rows, then columns.
  EXPECT_EQ(FocusedField::tableSize(doc.pages[0].table->handle()), (FocusedField::TableSize{10, 3}));
  auto app = desktop->addApplication("com.example.app");
  auto table = app->addWindow(CGRectMake(0, 0, 100, 100))->makeChild("AXTable");
  for (int k = 0; k < 3; ++k) table->makeChild("AXRow");
  table->makeChild("AXGroup");
  // The group beside the rows is not counted, and rows that hold no cells give zero columns.
  EXPECT_EQ(FocusedField::tableSize(table->handle()), (FocusedField::TableSize{3, 0}));
}

TEST_F(Documents, InCell) {
  auto app = desktop->addApplication("com.example.app");
  auto cell = app->addWindow(CGRectMake(0, 0, 100, 100))->makeChild("AXCell");
  // Builds two depths to find where the search upwards ends: the cell is the third ancestor of one
  // text area and the fourth of the other. Three steps still reach it, four do not.
  auto a = cell->makeChild("AXGroup");
  auto b = a->makeChild("AXGroup");
  auto third = b->makeChild("AXTextArea");
  auto fourth = b->makeChild("AXGroup")->makeChild("AXTextArea");
  EXPECT_TRUE(FocusedField::inCell(cell->makeChild("AXTextArea")->handle()));
  EXPECT_TRUE(FocusedField::inCell(third->handle()));
  EXPECT_FALSE(FocusedField::inCell(fourth->handle()));
  // Only Word fields are cells.
  FocusedField elsewhere(third->handle(), app->root()->handle(), app->pid(), app->bundleID());
  EXPECT_FALSE(elsewhere.isCell());
}

TEST_F(Documents, Bodies) {
  auto app = desktop->addApplication("com.example.app");
  auto page = app->addWindow(CGRectMake(0, 0, 100, 100))->makeChild("AXGroup");
  EXPECT_FALSE(FocusedField::bodyOf(page->handle()));
  auto shortArea = page->makeChild("AXGroup")->makeChild("AXTextArea");
  shortArea->set("AXValue", Value(std::u16string(10, u'a')));
  auto longArea = page->makeChild("AXGroup")->makeChild("AXTextArea");
  longArea->set("AXValue", Value(std::u16string(200, u'a')));
  auto tie = page->makeChild("AXGroup")->makeChild("AXTextArea");
  tie->set("AXValue", Value(std::u16string(200, u'b')));
  // Length decides, so 200 characters beat 10, and of the two areas with 200 the first in tree
  // order wins.
  EXPECT_EQ(FocusedField::bodyOf(page->handle()), longArea->handle());
  shortArea->set("AXSharedTextUIElements",
                 Value(platform::ax::Array{Value(shortArea->handle()), Value(longArea->handle())}));
  // Sharing its text with another area outweighs length: the area of 10 characters now beats both
  // of 200.
  EXPECT_EQ(FocusedField::bodyOf(page->handle()), shortArea->handle());
}

TEST_F(Documents, Viewports) {
  auto doc = makeWordDocument(*desktop, {{u"the body"}});
  doc.window->setFrame(CGRectMake(0, 25, 1000, 600));
  // The window covers y 25 to 625 and the scroll area begins at 60, which leaves 565.
  EXPECT_EQ(doc.fieldFor(doc.pages[0].body)->viewport(), CGRectMake(0, 60, 1000, 565));

  auto notes = makePlainTextArea(*desktop, u"text");
  notes.window->setFrame(CGRectMake(100, 100, 600, 300));
  // The window ends at y 400 and the view begins at 130, which leaves 270.
  EXPECT_EQ(notes.focusedField()->viewport(), CGRectMake(100, 130, 600, 270));

  auto web = makeWebTextArea(*desktop, {{WebPart::Kind::text, u"text"}});
  EXPECT_FALSE(web.focusedField()->viewport());
}

TEST_F(Documents, WorkedOutOnce) {
  auto doc = makeWordDocument(*desktop, {{u"the body"}});
  auto field = doc.fieldFor(doc.pages[0].body);
  // Asking before the move is essential, since the first question is what fixes the answer.
  ASSERT_EQ(field->pageElement(), doc.pages[0].page->handle());
  // The tree changes under the field: the answer stays until a new field object is made.
  auto moved = doc.layout->makeChild("AXGroup");
  // The page is the ancestor directly under the layout area, so after this move a search made
  // afresh ends at the new group.
  moved->addChild(doc.pages[0].body->parent());
  EXPECT_EQ(field->pageElement(), doc.pages[0].page->handle());
  EXPECT_EQ(doc.fieldFor(doc.pages[0].body)->pageElement(), moved->handle());
}

}  // namespace
}  // namespace tessaly
