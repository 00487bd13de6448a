// FocusedField: the structure of paged documents: pages that share one text, the page, comment
// thread and table cell that hold a field, the element that carries its badge and how much of
// it is visible, the document's bodies, the visible cell and comment text areas of a page, and
// the document's viewport. Most answers are worked out once per field object; a new object is
// made at every focus change, which is when the tree is read again.
#include <algorithm>

#include "every-app/FocusedField.h"
#include "every-app/RectMath.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"

namespace tessaly {

using namespace platform::ax;
using platform::foundation::clock;

namespace {

constexpr const char* kWord = "com.microsoft.Word";
constexpr const char16_t* kCommentThread = u"Comment thread";
// Ancestors looked at when searching the page or the comment thread, and the badge's clips.
constexpr int kPageAncestors = 10;
// The climb starts at the field's parent and normally ends at the window, which is itself a clip,
// so boxClips() needs a longer reach than the search for a page.
constexpr int kBadgeAncestors = 16;
// Bounds of the walk over a page's cells and comments.
constexpr int kPartsDepth = 9;
// Counts elements visited, not results. The walk ends at whichever bound it meets first and hands
// over what it has by then, so a long page may give a partial list.
constexpr int kPartsElements = 600;
constexpr double kPartsDeadline = 0.25;

std::optional<AXUIElement> parentOf(const AXUIElement& e) { return axElement(e, "AXParent"); }

std::u16string roleOf(const AXUIElement& e) { return axString(e, "AXRole").value_or(u""); }

// The elements of a list attribute (other entries left out); none when it is no list.
std::optional<std::vector<AXUIElement>> elementList(const AXUIElement& e, std::string_view attribute) {
  // A list that is present but empty gives an empty vector, which callers can tell from an
  // attribute that could not be read.
  auto r = AXUIElementCopyAttributeValue(e, attribute);
  if (!r.succeeded() || !r.value || !r.value->array()) return std::nullopt;
  std::vector<AXUIElement> out;
  for (auto& v : *r.value->array())
    if (auto el = v.element()) out.push_back(*el);
  return out;
}

// The frame of `r` cut by each frame of `clips` that leaves something visible.
CGRect cutBy(CGRect r, const std::vector<AXUIElement>& clips) {
  // A clip that has no frame or would leave nothing is passed over, so clipping alone never
  // empties the rectangle; each later clip cuts what the earlier ones left.
  for (auto& clip : clips)
    if (auto frame = FocusedField::frameOf(clip))
      if (auto part = visiblePart(r, *frame)) r = *part;
  return r;
}

}  // namespace

std::vector<AXUIElement> FocusedField::sharedPages() {
  if (markers) return {};
  auto pages = elementList(element, "AXSharedTextUIElements");
  // A list with a single entry counts as not paged: the text then lies in one text area and there
  // are no other pages to join.
  if (!pages || pages->size() < 2) return {};
  return *pages;
}

bool FocusedField::isPaged() {
  // A negative answer is kept as well, since the optional is then set to false; the shared list is
  // read once for this object.
  if (!isPaged_) isPaged_ = !sharedPages().empty();
  return *isPaged_;
}

std::optional<AXUIElement> FocusedField::pageElement() {
  if (pageElement_) return *pageElement_;
  std::optional<AXUIElement> page;
  if (isPaged() || bundleID == kWord) {
    // The page is the ancestor directly below the AXLayoutArea, so the loop tests the candidate's
    // parent. For field, group, page, layout area: the group is tried first, its parent is no
    // layout area, then the page matches. A field directly under the layout area gets no page.
    auto candidate = parentOf(element);
    for (int k = 0; candidate && k < kPageAncestors; ++k) {
      auto parent = parentOf(*candidate);
      if (!parent) break;
      if (roleOf(*parent) == u"AXLayoutArea") {
        page = candidate;
        break;
      }
      candidate = parent;
    }
  }
  pageElement_ = page;
  return page;
}

std::optional<AXUIElement> FocusedField::commentThread() {
  if (commentThread_) return *commentThread_;
  std::optional<AXUIElement> thread;
  if (bundleID == kWord && pageElement()) {
    auto e = parentOf(element);
    for (int k = 0; e && k < kPageAncestors; ++k) {
      // The layout area lies above every page, so a thread found beyond it could not belong to
      // this field's page.
      if (roleOf(*e) == u"AXLayoutArea") break;
      if (axString(*e, "AXIdentifier") == kCommentThread) {
        thread = e;
        break;
      }
      e = parentOf(*e);
    }
  }
  commentThread_ = thread;
  return thread;
}

bool FocusedField::ownBadge() {
  if (ownBadge_) return *ownBadge_;
  bool own = false;
  if (bundleID == kWord && !isPaged()) {
    // A field gets its own badge when its page has a body and that body is another text area.
    // Cells are excluded because they share the page's badge, and without a body there is nothing
    // to tell the field apart from.
    if (auto page = pageElement(); page && !inCell(element)) {
      auto body = bodyOf(*page);
      own = body && !(*body == element);
    }
  }
  ownBadge_ = own;
  return own;
}

AXUIElement FocusedField::badgeElement() {
  // The order matters: a thread is searched for only within a page, so asking for the page first
  // would hide each thread and put comment badges on the page.
  if (givenBox) return *givenBox;
  if (auto thread = commentThread()) return *thread;
  if (ownBadge()) return element;
  if (auto page = pageElement()) return *page;
  return element;
}

const std::vector<AXUIElement>& FocusedField::boxClips() {
  if (boxClips_) return *boxClips_;
  auto badge = badgeElement();
  // Areas between the field and its badge scroll inside the badge and must not cut it, so clips
  // are gathered from the badge upwards; when the field is its own badge, that is from the start.
  bool passed = badge == element;
  std::vector<AXUIElement> found;
  auto ancestor = parentOf(element);
  for (int k = 0; ancestor && k < kBadgeAncestors; ++k) {
    if (*ancestor == badge) passed = true;
    auto role = roleOf(*ancestor);
    if (passed && (role == u"AXScrollArea" || role == u"AXWindow")) found.push_back(*ancestor);
    if (role == u"AXWindow") break;
    ancestor = parentOf(*ancestor);
  }
  // The badge was not met among the ancestors, as can happen with a given box, so the field's own
  // clips stand in.
  boxClips_ = passed ? std::move(found) : clips();
  return *boxClips_;
}

std::optional<CGRect> FocusedField::visibleBadgeFrame() {
  auto frame = frameOf(badgeElement());
  if (!frame) return std::nullopt;
  return cutBy(*frame, boxClips());
}

std::vector<AXUIElement> FocusedField::documentBodies() {
  auto shared = sharedPages();
  if (!shared.empty()) return shared;
  auto page = pageElement();
  if (bundleID != kWord || !page) return {};
  // Outside comments and cells the field is taken as the body itself, without reading the page's
  // children.
  if (!commentThread() && !inCell(element)) return {element};
  auto body = bodyOf(*page);
  if (!body) return {};
  // A temporary field around the body lets sharedPages() answer for the body instead of for the
  // comment or cell in focus.
  FocusedField bodyField(*body, app, pid, bundleID);
  auto pages = bodyField.sharedPages();
  if (!pages.empty()) return pages;
  return {*body};
}

bool FocusedField::isCell() {
  if (!isCell_) isCell_ = bundleID == kWord && inCell(element);
  return *isCell_;
}

std::optional<AXUIElement> FocusedField::documentScroll() {
  if (documentScroll_) return *documentScroll_;
  std::optional<AXUIElement> scroll;
  // Exactly two steps up are tried: the page's parent is the layout area by the search in
  // pageElement(), and the scroll area has to be that one's parent.
  if (auto page = pageElement())
    if (auto parent = parentOf(*page))
      if (auto grand = parentOf(*parent); grand && roleOf(*grand) == u"AXScrollArea") scroll = grand;
  documentScroll_ = scroll;
  return scroll;
}

std::optional<CGRect> FocusedField::viewport() {
  auto& around = clips();
  if (auto scroll = documentScroll()) {
    if (auto frame = frameOf(*scroll)) {
      std::vector<AXUIElement> outer;
      auto at = std::find(around.begin(), around.end(), *scroll);
      // Entries after the scroll area are taken as those around it and cut its frame. When the
      // list lacks it, nothing tells which entries lie outside, so just the windows cut.
      if (at != around.end()) {
        outer.assign(at + 1, around.end());
      } else {
        for (auto& clip : around)
          if (roleOf(clip) == u"AXWindow") outer.push_back(clip);
      }
      return cutBy(*frame, outer);
    }
  }
  for (auto& clip : around)
    if (roleOf(clip) == u"AXScrollArea") return clipped(frameOf(clip));
  return std::nullopt;
}

bool FocusedField::inCell(const AXUIElement& element) {
  auto ancestor = parentOf(element);
  // Looks at three ancestors at most and not at the element itself, so a text area nested deeper
  // in a cell does not count as being in one.
  for (int k = 0; ancestor && k < 3; ++k) {
    if (roleOf(*ancestor) == u"AXCell") return true;
    ancestor = parentOf(*ancestor);
  }
  return false;
}

std::optional<AXUIElement> FocusedField::bodyOf(const AXUIElement& page) {
  std::optional<AXUIElement> longest;
  std::size_t longestLength = 0;
  for (auto& child : axChildren(page))
    for (auto& grandchild : axChildren(child)) {
      if (roleOf(grandchild) != u"AXTextArea") continue;
      // A body laid out over several pages shows as text areas sharing one text.
      auto shared = elementList(grandchild, "AXSharedTextUIElements");
      if (shared && shared->size() > 1) return grandchild;
      auto length = axString(grandchild, "AXValue").value_or(u"").size();
      // The first text area is taken even when empty, and a tie keeps the earlier one: lengths 0,
      // 900, 900 give the second area.
      if (!longest || length > longestLength) {
        longest = grandchild;
        longestLength = length;
      }
    }
  return longest;
}

std::vector<FocusedField::Part> FocusedField::parts(const AXUIElement& in, CGRect view, std::int64_t limit,
                                                    std::vector<AXUIElement>& tables) {
  tables.clear();
  // The braces below fill the first three members in this order; the others take their defaults,
  // which starts the deadline when the walk is made.
  struct Walk {
    const AXUIElement& root;
    CGRect view;
    std::int64_t limit;
    double deadline = clock().now() + kPartsDeadline;
    int visited = 0;
    std::vector<FocusedField::Part> results;
    std::vector<AXUIElement> tables;

    void walk(const AXUIElement& e, int depth, bool cell, const std::optional<AXUIElement>& thread) {
      if (depth > kPartsDepth || visited >= kPartsElements ||
          static_cast<std::int64_t>(results.size()) >= limit || clock().now() > deadline)
        return;
      ++visited;
      auto role = roleOf(e);
      if (role == u"AXTextArea") {
        // Body text is checked as a page of its own, not as a part.
        if (!thread && !cell) return;
        // A text area without a frame is left out, while a container without one is still
        // searched, since its children may have frames.
        auto frame = FocusedField::frameOf(e);
        if (!frame || !intersects(*frame, view)) return;
        results.push_back({e, thread ? *thread : root, thread.has_value()});
        return;
      }
      // A table offers its cells under its rows and again under its columns, so entering the
      // columns would list each cell twice.
      if (role == u"AXColumn" || role == u"AXScrollBar" || role == u"AXButton" || role == u"AXStaticText")
        return;
      // Leaving out a container outside the view saves reading its whole subtree; the element the
      // walk starts from is exempt.
      if (depth > 0 && (role == u"AXTable" || role == u"AXRow" || role == u"AXUnknown")) {
        auto frame = FocusedField::frameOf(e);
        if (frame && !intersects(*frame, view)) return;
      }
      if (role == u"AXTable") tables.push_back(e);
      // A copy, so a thread found here reaches this element's children and not its siblings. The
      // outermost thread wins, because a nested one is not looked for.
      auto inner = thread;
      if (!inner && axString(e, "AXIdentifier") == kCommentThread) inner = e;
      bool cellBelow = cell || role == u"AXCell";
      for (auto& child : axChildren(e)) walk(child, depth + 1, cellBelow, inner);
    }
  } walk{in, view, limit};
  walk.walk(in, 0, false, std::nullopt);
  tables = std::move(walk.tables);
  return std::move(walk.results);
}

FocusedField::TableSize FocusedField::tableSize(const AXUIElement& table) {
  TableSize size;
  // Rows are counted among the children and columns come from their own attribute, so either can
  // be known without the other.
  for (auto& child : axChildren(table))
    if (roleOf(child) == u"AXRow") ++size.rows;
  auto r = AXUIElementCopyAttributeValue(table, "AXColumns");
  if (r.succeeded() && r.value && r.value->array())
    size.columns = static_cast<std::int64_t>(r.value->array()->size());
  return size;
}

}  // namespace tessaly
