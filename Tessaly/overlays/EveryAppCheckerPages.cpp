// Other pages, table cells and comments of the focused document: finding them on screen, what
// the store is told of them, their badge groups, the table labels kept out of checks, and the
// overlay controller's questions about a badge.
#include <unicode/uchar.h>
#include <unicode/uregex.h>

#include <utility>

#include "overlays/EveryAppChecker.h"
#include "overlays/EveryAppCheckerValues.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace pf = platform::foundation;
using JSArgument = SentenceStore::JSArgument;

namespace {

constexpr const char* WORD = "com.microsoft.Word";
// Pages read per pass, parts kept per page, page walks remembered.
constexpr std::int64_t MAX_PAGES = 4;
constexpr std::int64_t MAX_PARTS = 60;
constexpr std::size_t MAX_WALKED_PAGES = 8;
// A walk of the parts is slow; its findings serve this long.
constexpr double WALK_AGE = 6.0;
// Unforced page reads are at least this far apart.
constexpr double REFRESH_GAP = 1.5;

// Empty text counts as blank. The test goes by single UTF-16 units, and half of a surrogate pair
// is never white space, so an emoji alone makes a text not blank.
bool blank(const std::u16string& text) {
  for (char16_t c : text)
    if (!u_isUWhiteSpace(c)) return false;
  return true;
}

// Word's spoken label of a table ("Table, 3 rows, 2 columns, "): a word, a comma and a space, a
// number, a space, a word, a comma and a space, a number, a space, a word and a comma, then any
// run of spaces and commas. Group 1 is the row count, group 2 the column count. Compiled once;
// none when the pattern does not compile. Main thread only, like every use of it.
URegularExpression* tableLabel() {
  static URegularExpression* compiled = [] {
    const std::u16string pattern = u"[^\\s,\\d]+, (\\d+) [^\\s,\\d]+, (\\d+) [^\\s,\\d]+,[ ,]*";
    UErrorCode status = U_ZERO_ERROR;
    URegularExpression* re = uregex_open(reinterpret_cast<const UChar*>(pattern.data()),
                                         static_cast<int32_t>(pattern.size()), 0, nullptr, &status);
    if (U_FAILURE(status)) {
      if (re) uregex_close(re);
      return static_cast<URegularExpression*>(nullptr);
    }
    return re;
  }();
  return compiled;
}

// Reads one group of the current match as UTF-8. The offsets are UTF-16 units, so `text` must be
// the very text set on the expression. A group that took no part in the match starts at -1 and
// gives an empty string.
std::string group(URegularExpression* re, int32_t number, const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t start = uregex_start(re, number, &status);
  int32_t end = uregex_end(re, number, &status);
  if (U_FAILURE(status) || start < 0 || end < start) return {};
  return pf::fromUTF16(std::u16string_view(text).substr(start, end - start));
}

}  // namespace

std::string_view EveryAppChecker::Page::rawValue(Kind kind) {
  switch (kind) {
    case Kind::page:
      return "page";
    case Kind::cell:
      return "cell";
    case Kind::comment:
      return "comment";
  }
  // Reached only by a value outside the three enumerators.
  return "page";
}

// The inverse of rawValue; a word it does not know gives none rather than a default kind.
std::optional<EveryAppChecker::Page::Kind> EveryAppChecker::Page::makeKind(std::string_view rawValue) {
  if (rawValue == "page") return Kind::page;
  if (rawValue == "cell") return Kind::cell;
  if (rawValue == "comment") return Kind::comment;
  return std::nullopt;
}

// ---- Reading the pages ----

void EveryAppChecker::readPages(bool walk) {
  // The numbers in focusedParts and badgeGroups are positions in otherPages, so one pass replaces
  // all three. Mixing an old group with a new page list would point a badge at the wrong page.
  const double now = pf::clock().now();
  pagesRead = now;
  // parts() reads this flag. With the last walk at 100, a pass at 105 uses the remembered parts
  // and one at 107 walks again. The time is shared by all pages, but a page with nothing
  // remembered is walked in either case.
  walkParts = walk || now - partsWalked > WALK_AGE;
  if (walkParts) partsWalked = now;

  std::optional<CGRect> viewport;
  if (field && isDocumentField(*field)) viewport = fields->viewport(*field);
  // Without a document field and its viewport nothing can be called on screen. The store gets an
  // empty list too, so that it does not go on holding pages that are no longer listed here.
  if (!viewport) {
    otherPages.clear();
    focusedParts.clear();
    badgeGroups.clear();
    tables.clear();
    tableSizes.clear();
    store->invoke("setPages", {pf::Array()});
    return;
  }

  const CGRect view = *viewport;
  const bool word = field->bundleID == WORD;
  // Emptied before the loop because parts() appends each page's tables to it.
  tables.clear();
  std::vector<Page> list;

  const std::vector<AXUIElement> pages = documentPages;
  // The store chooses among page numbers and asks for a frame by number through the callback. Its
  // answers are checked against the list once more before they are used as indexes.
  auto onScreen = store->pagesOnScreen(static_cast<std::int64_t>(pages.size()), view, MAX_PAGES,
                                       [&pages](std::int64_t i) -> std::optional<CGRect> {
                                         if (i < 0 || i >= static_cast<std::int64_t>(pages.size()))
                                           return std::nullopt;
                                         return FocusedField::frameOf(pages[static_cast<std::size_t>(i)]);
                                       });
  for (std::int64_t index : onScreen) {
    if (index < 0 || index >= static_cast<std::int64_t>(pages.size())) continue;
    const AXUIElement& page = pages[static_cast<std::size_t>(index)];
    std::shared_ptr<FocusedField> pageField =
        page == field->element
            ? field
            : std::make_shared<FocusedField>(page, field->app, field->pid, field->bundleID);
    // When no page element is found the box is the page itself, and the test below then skips the
    // search for parts.
    AXUIElement box = fields->pageElement(*pageField).value_or(page);
    // addPage drops the focused page, yet the parts search still runs for it, so its cells and
    // comments join the list.
    addPage(list, page, Page::Kind::page, box);
    if (word && !(box == page))
      for (const CheckerPart& part : parts(box, view))
        addPage(list, part.element, part.comment ? Page::Kind::comment : Page::Kind::cell, part.box);
  }
  otherPages = std::move(list);

  // This must be filled before tableLabels() is called below, which finds nothing while the set is
  // empty. A table of 3 rows and 2 columns is kept as "3x2", the same form tableLabels() builds
  // from a label.
  tableSizes.clear();
  for (const auto& table : tables) {
    auto [rows, columns] = fields->tableSize(table);
    tableSizes.insert(pf::formatInt(rows) + "x" + pf::formatInt(columns));
  }

  // One entry for each page, in the order of otherPages, so that the store's page numbers are
  // indexes into that list. The controller's pageChecking() asks by the same numbers.
  pf::Array described;
  for (const Page& page : otherPages) {
    pf::Array code;
    // Only whole pages in Word have table labels marked as code; cells and comments send an empty
    // list.
    if (page.kind == Page::Kind::page && word)
      for (const auto& label : tableLabels(page.text)) code.push_back(pf::Array{label[0], label[1]});
    described.push_back(pf::Object{{"text", pf::fromUTF16(page.text)},
                                   {"spans", SentenceStore::spans(page.text)},
                                   {"code", std::move(code)}});
  }
  store->invoke("setPages", {std::move(described)});

  // Badge boxes: the focused field's own is 0; every other badge element gets the next number.
  std::vector<AXUIElement> boxes{fields->badgeElement(*field)};
  // If the focused badge sits on A and the pages' badges on A, B, B and C, the numbers are 0, 1, 1
  // and 2. Equal numbers mean one shared badge element.
  pf::Array boxNumbers;
  for (const Page& page : otherPages) {
    AXUIElement badge = fields->badgeElement(*page.field);
    std::size_t at = 0;
    while (at < boxes.size() && !(boxes[at] == badge)) ++at;
    if (at == boxes.size()) boxes.push_back(badge);
    boxNumbers.push_back(static_cast<std::int64_t>(at));
  }
  pf::Object grouped =
      SentenceStore::dictionary(store->callApi("badgeGroups", {std::move(boxNumbers), std::int64_t{0}}));
  // Cleared before the answer is read, so a missing "focused" or "groups" leaves an empty list,
  // not the last pass's numbers.
  focusedParts.clear();
  badgeGroups.clear();
  if (auto found = grouped.find("focused"); found != grouped.end())
    focusedParts = checker_values::numbers(found->second);
  if (auto found = grouped.find("groups"); found != grouped.end())
    if (const pf::Array* groups = found->second.asArray())
      for (const pf::Value& entry : *groups) badgeGroups.push_back(checker_values::numbers(entry));

  // One summary line whenever what is on screen changes.
  std::int64_t P = 0, C = 0, M = 0, U = 0;
  std::string fixes;
  for (const Page& page : otherPages) {
    switch (page.kind) {
      case Page::Kind::page:
        ++P;
        break;
      case Page::Kind::cell:
        ++C;
        break;
      case Page::Kind::comment:
        ++M;
        if (page.positions) {
          ++U;
          if (!fixes.empty()) fixes += ",";
          fixes += FocusedField::rawValue(page.field->boundsFix);
        }
        break;
    }
  }
  const auto G = static_cast<std::int64_t>(badgeGroups.size());
  // Two other pages, three cells, no comments and one group make "2/3/0//1".
  std::string key = pf::formatInt(P) + "/" + pf::formatInt(C) + "/" + pf::formatInt(M) + "/" + fixes + "/" +
                    pf::formatInt(G);
  // A single other page without cells or comments is not worth a line, and the remembered key then
  // stays as it was.
  if ((M > 0 || C > 0 || otherPages.size() > 1) && key != partsSummary) {
    partsSummary = key;
    say("[every-app] " + field->bundleID + " on screen: " + pf::formatInt(P) + " other page(s), " +
        pf::formatInt(C) + " cell(s), " + pf::formatInt(M) + " comment(s) (underlined: " + pf::formatInt(U) +
        (fixes.empty() ? "" : ", boxes " + fixes) + "), " + pf::formatInt(G + 1) + " badge(s)");
  }
}

void EveryAppChecker::addPage(std::vector<Page>& list, const AXUIElement& element, Page::Kind kind,
                              const AXUIElement& box) {
  // The focused field is never one of its own other pages.
  if (element == field->element) return;
  auto made = std::make_shared<FocusedField>(element, field->app, field->pid, field->bundleID);
  made->givenBox = box;
  std::u16string pageText = made->text().value_or(std::u16string());
  // Text that could not be read counts as empty here. A blank cell or comment is dropped, but a
  // blank page stays in the list.
  if (kind != Page::Kind::page && blank(pageText)) return;
  // Only a comment has its positions tested; pages and cells are taken as usable.
  bool positions = kind == Page::Kind::comment ? fields->positionsUsable(*made) : true;
  list.push_back(Page{std::move(made), kind, positions, std::move(pageText), {}});
}

std::vector<CheckerPart> EveryAppChecker::parts(const AXUIElement& page, CGRect view) {
  // A remembered walk still gives its tables, so the table sizes come out as they did after the
  // walk itself. A page that is not remembered falls through to a fresh walk.
  if (!walkParts) {
    for (const PartsEntry& entry : partsFound) {
      if (!(entry.page == page)) continue;
      tables.insert(tables.end(), entry.tables.begin(), entry.tables.end());
      std::vector<CheckerPart> visible;
      for (const CheckerPart& part : entry.parts) {
        // Frames are read anew because the page may have scrolled since the walk; a part without a
        // frame is left out.
        auto frame = FocusedField::frameOf(part.element);
        if (frame && frame->intersects(view)) visible.push_back(part);
      }
      return visible;
    }
  }
  std::vector<AXUIElement> found;
  std::vector<CheckerPart> walked = fields->parts(page, view, MAX_PARTS, found);
  tables.insert(tables.end(), found.begin(), found.end());
  // Keeps one entry for each page, with the newest walk last.
  std::erase_if(partsFound, [&](const PartsEntry& entry) { return entry.page == page; });
  // Measured after the page's own old entry is gone, so walking one of eight remembered pages
  // again pushes no other out. A ninth page brings the list to nine, and the entry stored longest
  // ago is dropped.
  const bool full = partsFound.size() >= MAX_WALKED_PAGES;
  partsFound.push_back(PartsEntry{page, walked, std::move(found)});
  if (full) partsFound.erase(partsFound.begin());
  return walked;
}

void EveryAppChecker::refreshPages(bool force) {
  // With no pages now but some from before, the pass still runs, so that the old ones are cleared
  // away.
  if (!field || (documentPages.empty() && otherPages.empty())) return;
  // A forced call ignores the gap and also makes readPages() walk the parts again.
  if (!force && pf::clock().now() - pagesRead <= REFRESH_GAP) return;
  std::vector<std::u16string> before;
  for (const Page& page : otherPages) before.push_back(page.text);
  readPages(force);
  std::vector<std::u16string> after;
  for (const Page& page : otherPages) after.push_back(page.text);
  // Texts are compared in order, so a page that came, went or moved counts as a change as well.
  // The rebuild follows even when they are equal, since readPages() has replaced the page entries
  // and the groups.
  if (before != after) send();
  rebuild();
}

std::vector<std::vector<std::int64_t>> EveryAppChecker::tableLabels(const std::u16string& in) {
  std::vector<std::vector<std::int64_t>> labels;
  // Text that merely reads like a label must survive, so a match counts only when a table of that
  // size was found. With "3x2" in the set, "Table, 3 rows, 2 columns, " at the start of a text
  // gives 0 and 26, the end being one past the last unit.
  URegularExpression* re = tableSizes.empty() ? nullptr : tableLabel();
  // ICU takes lengths as 32-bit integers, so a longer text gives no labels.
  if (!re || in.size() > static_cast<std::size_t>(INT32_MAX)) return labels;
  UErrorCode status = U_ZERO_ERROR;
  uregex_setText(re, reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), &status);
  if (U_FAILURE(status)) return labels;
  while (uregex_findNext(re, &status) && U_SUCCESS(status)) {
    int32_t start = uregex_start(re, 0, &status);
    int32_t end = uregex_end(re, 0, &status);
    if (U_FAILURE(status)) break;
    if (tableSizes.count(group(re, 1, in) + "x" + group(re, 2, in))) labels.push_back({start, end});
  }
  // The expression must not keep pointing into a text that is about to go away.
  status = U_ZERO_ERROR;
  uregex_setText(re, u"", 0, &status);
  return labels;
}

// ---- Badge questions ----

std::vector<Suggestion> EveryAppChecker::badgeSuggestions(std::optional<std::int64_t> group) {
  // No group means the focused field's badge: its own suggestions come first, then those of the
  // pages that share the badge. A numbered group holds only its pages' suggestions, and an unknown
  // number gives an empty list.
  std::vector<Suggestion> out;
  const std::vector<std::int64_t>* members = nullptr;
  if (!group) {
    out = suggestions;
    members = &focusedParts;
  } else {
    if (*group < 0 || *group >= static_cast<std::int64_t>(badgeGroups.size())) return out;
    members = &badgeGroups[static_cast<std::size_t>(*group)];
  }
  for (std::int64_t index : *members) {
    if (index < 0 || index >= static_cast<std::int64_t>(otherPages.size())) continue;
    const auto& page = otherPages[static_cast<std::size_t>(index)].suggestions;
    out.insert(out.end(), page.begin(), page.end());
  }
  return out;
}

// The first page of a group stands for the whole badge when it is placed. An unknown or empty
// group gives null, which badgeFrame() and badgeBoxFrame() turn into no frame.
std::shared_ptr<FocusedField> EveryAppChecker::badgeField(std::optional<std::int64_t> group) {
  if (!group) return field;
  if (*group < 0 || *group >= static_cast<std::int64_t>(badgeGroups.size())) return nullptr;
  const auto& members = badgeGroups[static_cast<std::size_t>(*group)];
  if (members.empty()) return nullptr;
  std::int64_t first = members.front();
  if (first < 0 || first >= static_cast<std::int64_t>(otherPages.size())) return nullptr;
  return otherPages[static_cast<std::size_t>(first)].field;
}

std::optional<CGRect> EveryAppChecker::badgeFrame(std::optional<std::int64_t> group) {
  auto chosen = badgeField(group);
  if (!chosen) return std::nullopt;
  return fields->visibleBadgeFrame(*chosen);
}

std::optional<CGRect> EveryAppChecker::badgeBoxFrame(std::optional<std::int64_t> group) {
  auto chosen = badgeField(group);
  if (!chosen) return std::nullopt;
  return FocusedField::frameOf(fields->badgeElement(*chosen));
}

bool EveryAppChecker::badgeHasText() {
  // The controller shows the focused badge only when this is true. An empty focused field
  // therefore keeps its badge while a page, cell or comment under the same badge has text.
  if (!blank(text)) return true;
  for (std::int64_t index : focusedParts)
    if (index >= 0 && index < static_cast<std::int64_t>(otherPages.size()) &&
        !otherPages[static_cast<std::size_t>(index)].text.empty())
      return true;
  return false;
}

}  // namespace tessaly
