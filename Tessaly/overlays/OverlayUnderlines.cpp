// Marks under the suggestions: which get marks, their boxes from the other application's
// geometry, the underline window, the boxes per suggestion for hovering and cards, the anchor the
// scroll follower measures, and the rules that keep wrong marks out of Word documents.
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "every-app/AXReaders.h"
#include "every-app/RectMath.h"
#include "every-app/TextRanges.h"
#include "overlays/OutwardWalk.h"
#include "overlays/OverlayController.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Text.h"

namespace tessaly {

namespace pf = platform::foundation;

namespace {

constexpr const char* WORD = "com.microsoft.Word";
// This and RUN_CACHE_LIMIT cap a cache by emptying it whole: an insert that finds more entries
// than the limit clears the cache first. Losing entries costs new questions to the application,
// not wrong marks.
constexpr std::size_t WORD_CHECKS_LIMIT = 2000;
constexpr std::size_t RUN_CACHE_LIMIT = 100;
constexpr std::size_t MEASURED_BOXES_LIMIT = 4000;
// Tested after each line of a mark, so one line can carry the count past 20. A mark over more
// lines than that gets boxes for its first lines only.
constexpr std::size_t LINE_WALK_BOXES = 20;
constexpr std::int64_t WORD_WINDOW = 300;
constexpr std::int64_t NEAR_SLACK = 500;

// A box without width or height can't place a mark or prove a movement, so callers treat it as no
// measurement.
bool positiveArea(const pf::CGRect& r) { return r.width() > 0 && r.height() > 0; }

}  // namespace

// The region marks are drawn for, in the window's coordinates. A document without a viewport falls
// back to the field's visible frame; with neither there is nothing to draw in, and drawUnderlines
// hides the window.
std::optional<OverlayController::CGRect> OverlayController::markFrame() {
  auto field = checker->field;
  if (!field) return std::nullopt;
  if (isDocument(*field))
    if (auto view = checker->fields->viewport(*field)) return cocoa(*view);
  auto visible = field->visibleFrame();
  if (!visible) return std::nullopt;
  return cocoa(*visible);
}

// Rebuilds every mark from scratch: picks the suggestions that still match their text, measures
// them, and replaces the window's lines, wordBoxes, the anchor and underlineArea together. Those
// four must describe the same moment, because scroll following moves them by one common distance
// and settle() compares wordBoxes with underlineArea.
void OverlayController::drawUnderlines(const std::vector<Suggestion>& suggestions,
                                       const std::u16string& text) {
  // Points into the caller's arguments and checker->otherPages without copying, so neither may
  // change until the draw is over.
  struct Target {
    std::shared_ptr<FocusedField> field;
    const std::vector<Suggestion>* suggestions;
    const std::u16string* text;
  };
  std::vector<Target> targets;
  if (checker->field && !suggestions.empty()) targets.push_back({checker->field, &suggestions, &text});
  if (positions())
    for (const auto& page : checker->otherPages)
      if (page.positions && !page.suggestions.empty())
        targets.push_back({page.field, &page.suggestions, &page.text});

  auto region = markFrame();
  // Clearing the boxes and the anchor with the window keeps hovering and scrollTick() from using
  // marks that are no longer shown. The measured boxes are left alone, so a later draw can still
  // reuse them after its own check.
  if (!region || targets.empty()) {
    underlineWindow->orderOut();
    wordBoxes.clear();
    anchor.reset();
    anchorQuery.reset();
    return;
  }
  // A is the window's frame, N the taller band marks are prepared for. A region of 600 by 400
  // gives A 608 by 412 and N 608 by 1236, one height of A above and one below, so a scroll can
  // bring in marks that were already measured.
  CGRect A = region->insetBy(-4, -6);
  CGRect N = A.insetBy(0, -A.height());
  // Must run before the first measure() of the draw: it drops the boxes the present text and field
  // size no longer support, and makes the next measurement verify the rest. Documents don't use
  // kept boxes.
  if (checker->field && !isDocument(*checker->field)) checkMeasuredBoxes(*checker->field, text);
  keepingBoxes = checker->field && !isDocument(*checker->field);
  anchor.reset();
  anchorQuery.reset();

  // These stay in the accessibility layer's coordinates, as do the cell frame and the boxes from
  // markBoxes(). The table and cell rules compare them before cocoa() converts a box.
  std::vector<CGRect> tableFrames;
  for (const auto& table : checker->tables)
    if (auto f = FocusedField::frameOf(table)) tableFrames.push_back(*f);

  std::vector<CGRect> lines;
  std::vector<WordBox> boxes;
  std::int64_t onTable = 0, outsideCell = 0, notThere = 0;

  for (const auto& target : targets) {
    FocusedField& field = *target.field;
    bool wordDoc = field.bundleID == WORD && isDocument(field);
    std::optional<CFRange> shown;
    auto near = nearText(field, static_cast<std::int64_t>(target.text->size()), &shown);
    std::optional<CGRect> cellFrame;
    if (wordDoc && field.isCell()) cellFrame = FocusedField::frameOf(field.element);
    const std::u16string& t = *target.text;
    auto L = static_cast<std::int64_t>(t.size());
    const auto& suggestions = *target.suggestions;
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < suggestions.size(); ++i) {
      const auto& s = suggestions[i];
      auto loc = s.range.location, len = s.range.length;
      // A suggestion may be older than the text. The range is checked first because compare()
      // throws when the start lies past the end; after that, a mark is kept only where its
      // original words still stand.
      if (loc < 0 || len < 0 || loc + len > L) continue;
      if (t.compare(static_cast<std::size_t>(loc), static_cast<std::size_t>(len), s.original) != 0) continue;
      // Far from the shown text: no box of it would touch the band the marks are drawn in.
      if (near && (loc + len < near->location || loc > near->location + near->length)) continue;
      // Comes last of the tests because an answer not yet cached costs a request to Word.
      if (wordDoc && !wordIsThere(field, s, L)) {
        ++notThere;
        continue;
      }
      candidates.push_back(i);
    }

    // The screen boxes of one suggestion, after the rules of Word's tables and cells.
    auto screenBoxes = [&](const Suggestion& s) {
      std::vector<CGRect> out;
      for (const auto& b : markBoxes(field, s.range, t)) {
        if (b.width() <= 0 && b.height() <= 0) continue;
        CGRect r = b;
        if (!cellFrame) {
          if (wordDoc) {
            // An overlap must exceed one point both ways, so text that merely touches a table's
            // border keeps its mark.
            bool hitsTable = std::any_of(tableFrames.begin(), tableFrames.end(), [&](const CGRect& table) {
              auto common = intersection(table, b);
              return common && common->width() > 1 && common->height() > 1;
            });
            if (hitsTable) {
              ++onTable;
              continue;
            }
          }
        } else {
          // In a cell the box is cut to the cell's frame, widened by one point for rounding. Less
          // than a point of common width drops it; too little common height does so only if the
          // box had a height to begin with.
          auto common = intersection(b, cellFrame->insetBy(-1, -1));
          if (!common || common->width() < 1 || (common->height() < 1 && b.height() != 0)) {
            ++outsideCell;
            continue;
          }
          r = *common;
        }
        out.push_back(cocoa(r));
      }
      return out;
    };

    // Measured from the shown text outwards when it is known, up to the first mark wholly past
    // the band on each side (OutwardWalk.h).
    std::vector<std::size_t> order = candidates;
    // order is rearranged for measuring while candidates keeps the suggestions' own order, which
    // the loop that collects the results relies on.
    std::size_t split = order.size();
    if (shown) {
      auto at = [&](std::size_t i) { return suggestions[i].range.location; };
      split = orderOutwards(order, shown->location, at, at);
    }
    // Screen coordinates grow upwards here, so later text lies below and is past the band when its
    // top is under N's bottom. A mark with no boxes, or with an empty one, proves nothing about
    // its place and doesn't end the walk.
    auto beyond = [&](const std::vector<CGRect>& screens, bool below) {
      return !screens.empty() && std::all_of(screens.begin(), screens.end(), [&](const CGRect& r) {
        return positiveArea(r) && (below ? r.maxY() < N.minY() : r.minY() > N.maxY());
      });
    };
    // Has to precede the walk: it asks for lines and first pieces in one go, which the
    // measurements below would otherwise request one by one.
    prepareMarks(field, suggestions, order, t);
    // An entry stays empty for a mark the walk never reached, which differs from a mark that was
    // measured and has no boxes.
    std::vector<std::optional<std::vector<CGRect>>> found(suggestions.size());
    if (shown) {
      walkOutwards(order, split, [&](std::size_t i, bool later) {
        found[i] = screenBoxes(suggestions[i]);
        return beyond(*found[i], later);
      });
    } else {
      for (auto i : order) found[i] = screenBoxes(suggestions[i]);
    }

    for (auto i : candidates) {
      if (!found[i]) continue;
      const auto& s = suggestions[i];
      for (const auto& screen : *found[i]) {
        if (!intersects(screen, N)) continue;
        boxes.push_back({s.id, screen});
        // Lines are relative to A's corner, start one point lower and are at least 6 wide. With A
        // at (100, 150), a box at (110, 200) of 3 by 14 becomes (10, 49) of 6 by 15. wordBoxes
        // keeps the box unpadded, in screen coordinates.
        lines.push_back(pf::CGRectMake(screen.minX() - A.minX(), screen.minY() - A.minY() - 1,
                                       std::max(6.0, screen.width()), screen.height() + 1));
      }
      // The anchor is a first character inside the shown region: a mark none of whose boxes
      // touches the region can't hold it, and is not measured again to find out.
      bool touches =
          std::any_of(found[i]->begin(), found[i]->end(), [&](const CGRect& r) { return intersects(r, A); });
      // Only the checked field can hold the anchor, and the first fitting suggestion wins. The
      // rectangle and the query are set together: scrollTick() needs both, and measuredAnswer()
      // takes the scrolled distance from the rectangle.
      if (!anchor && target.field == checker->field && touches) {
        CFRange first{s.range.location, 1};
        if (auto c = measure(field, first); c && positiveArea(*c) && intersects(cocoa(*c), A)) {
          anchor = Anchor{first, cocoa(*c)};
          anchorQuery = field.boundsQuery(first);
        }
      }
    }
  }

  std::string dropped =
      pf::formatInt(onTable) + "/" + pf::formatInt(outsideCell) + "/" + pf::formatInt(notThere);
  // Reported only when the counts change, since draws repeat often. Zero counts are remembered
  // silently, so the same marks left out again later are reported again.
  if (dropped != lastDropped) {
    lastDropped = dropped;
    if (onTable + outsideCell + notThere > 0)
      say("[every-app] marks left out in Word: " + pf::formatInt(onTable) + " box(es) on a table, " +
          pf::formatInt(outsideCell) + " outside their cell, " + pf::formatInt(notThere) +
          " word(s) not where Word has them");
  }

  // Ends the span in which measure() may answer from kept boxes; outside a draw nobody has
  // verified them.
  keepingBoxes = false;
  preparedPieces.clear();
  underlineArea = A;
  // Set again to the same frame, the window would be shaped and painted anew.
  if (underlineWindow->frame() != A) underlineWindow->setFrame(A, false);
  underlines->setLines(std::move(lines));
  wordBoxes = std::move(boxes);
  // Asks the view, because the local lines were moved from just above.
  if (underlines->lines().empty()) {
    underlineWindow->orderOut();
  } else if (!underlineWindow->isVisible()) {
    underlineWindow->orderFrontRegardless();
  }
}

// Decides which boxes of the last draw may be reused. They survive only for the same element, a
// known and unchanged size, the same bounds correction and no more than the limit of entries;
// otherwise all go. Even survivors are provisional, as checked is reset and measure() must confirm
// their position first.
void OverlayController::checkMeasuredBoxes(FocusedField& field, const std::u16string& text) {
  MeasuredBoxes& m = measuredBoxes;
  auto answer = platform::ax::AXUIElementCopyAttributeValue(field.element, "AXSize");
  std::optional<CGSize> size = answer.succeeded() && answer.value ? answer.value->size() : std::nullopt;
  int fix = static_cast<int>(field.boundsFix);
  bool same = m.element && *m.element == field.element && size && m.size == size && m.boundsFix == fix &&
              m.boxes.size() <= MEASURED_BOXES_LIMIT;
  m.checked = false;
  if (same && m.text == text) return;
  if (same) {
    // An edit lays out anew the text from the start of the line it is on; what comes before
    // that line stays where it was (a scroll it caused moves the first box a draw measures).
    auto differs =
        std::mismatch(m.text.begin(), m.text.end(), text.begin(), text.end()).first - m.text.begin();
    // In "ab\ncd" changed to "ab\ncXd" the texts differ at 4 and the line starts at 3: the box of
    // (0, 2) stays, that of (3, 1) goes. Only real line breaks count, since wrapping may change
    // anywhere in a paragraph. Without a break the start is 0 and no non-empty range survives.
    std::int64_t lineStart = 0;
    for (auto at = differs; at > 0; --at) {
      char16_t c = m.text[static_cast<std::size_t>(at - 1)];
      if (c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029) {
        lineStart = at;
        break;
      }
    }
    std::erase_if(m.boxes,
                  [&](const auto& kept) { return kept.first.first + kept.first.second > lineStart; });
  } else {
    m.boxes.clear();
  }
  m.element = field.element;
  m.text = text;
  m.size = size;
  m.boundsFix = fix;
}

// Every box of a draw is asked for through here. The first call always asks the field and uses the
// answer to confirm, shift or clear the kept boxes; later calls return a kept answer, including a
// kept "no box". Fields other than the one the boxes belong to go straight to bounds().
std::optional<OverlayController::CGRect> OverlayController::measure(FocusedField& field, CFRange range) {
  MeasuredBoxes& m = measuredBoxes;
  if (!keepingBoxes || !m.element || !(*m.element == field.element)) return field.bounds(range);
  auto key = std::make_pair(range.location, range.length);
  auto kept = m.boxes.find(key);
  if (m.checked && kept != m.boxes.end()) return kept->second;
  auto box = field.bounds(range);
  if (!m.checked) {
    // The first range of a draw tells whether the text still stands where it stood; a range
    // measured for the first time is told by one that was measured before.
    m.checked = true;
    if (kept == m.boxes.end()) {
      auto known =
          std::find_if(m.boxes.begin(), m.boxes.end(), [](const auto& k) { return k.second.has_value(); });
      // Stays false when no kept range has a box to compare, so the cache is emptied rather than
      // believed.
      bool still = false;
      if (known != m.boxes.end()) {
        auto now = field.bounds({known->first.first, known->first.second});
        still = now == known->second || moveMeasuredBoxes(field, known->first, *known->second, now);
      }
      if (!still) m.boxes.clear();
    } else if (!box || !kept->second ||
               (kept->second != box && !moveMeasuredBoxes(field, key, *kept->second, box))) {
      m.boxes.clear();
    }
    // Nothing kept: every mark of the band is measured now, so all are asked for at once.
    if (m.boxes.empty()) field.prepareBounds(preparedPieces);
  }
  // A measurement that changed how boxes are corrected measured with the old correction.
  if (static_cast<int>(field.boundsFix) == m.boundsFix) m.boxes[key] = box;
  return box;
}

// Tells a scroll from a new layout, and on a scroll shifts the kept boxes instead of measuring
// them again. Two ranges must have moved alike: if one went from (100, 200) to (100, 170), another
// at (80, 500) must now be exactly at (80, 470). On false nothing has been changed, and the caller
// clears the cache.
bool OverlayController::moveMeasuredBoxes(FocusedField& field, std::pair<std::int64_t, std::int64_t> measured,
                                          const CGRect& was, const std::optional<CGRect>& now) {
  MeasuredBoxes& m = measuredBoxes;
  if (!now || !positiveArea(was) || now->size != was.size) return false;
  // Computed before the boxes are shifted, because "was" can refer to one of them.
  double dx = now->minX() - was.minX(), dy = now->minY() - was.minY();
  // The kept range farthest in the text from the one measured: a text laid out anew would move
  // the two by different amounts.
  auto other = m.boxes.end();
  std::int64_t farthest = -1;
  for (auto it = m.boxes.begin(); it != m.boxes.end(); ++it) {
    if (it->first == measured || !it->second || !positiveArea(*it->second)) continue;
    auto distance = std::abs(it->first.first - measured.first);
    if (distance > farthest) farthest = distance, other = it;
  }
  // With a single usable box there is no second witness, so the move can't be confirmed.
  if (other == m.boxes.end()) return false;
  auto otherNow = field.bounds({other->first.first, other->first.second});
  if (!otherNow || *otherNow != other->second->offsetBy(dx, dy)) return false;
  // Ranges that had no box may have one where the text stands now: they are measured again.
  std::erase_if(m.boxes, [](const auto& k) { return !k.second || !positiveArea(*k.second); });
  // The removal above must come first: it leaves only entries that hold a box, which this
  // dereference needs.
  for (auto& [range, box] : m.boxes) box = box->offsetBy(dx, dy);
  return true;
}

// Gives the part of the text worth measuring, or nothing when that can't be told, in which case no
// suggestion is skipped for distance and the marks are measured without the outward walk.
std::optional<OverlayController::CFRange> OverlayController::nearText(FocusedField& field,
                                                                      std::int64_t textLength,
                                                                      std::optional<CFRange>* shownText) {
  if (field.markers || isDocument(field)) return std::nullopt;
  auto shown = axRange(field.element, "AXVisibleCharacterRange");
  if (!shown) return std::nullopt;
  // The application counts from the start of its element, suggestions from the start of the
  // checked text. A range that doesn't fit the text after the conversion is not used.
  auto location = shown->location - field.textOffset();
  if (location < 0 || shown->length <= 0 || location + shown->length > textLength) return std::nullopt;
  if (shown->length >= textLength) return std::nullopt;
  if (shownText) *shownText = CFRange{location, shown->length};
  // The band reaches one height of the shown region above and below it; lines of other lengths
  // there are allowed for by twice the shown text and a few lines more on each side.
  auto margin = 2 * shown->length + NEAR_SLACK;
  // With 20000 characters and 1000 shown from 6000, the margin is 2500 and the result runs from
  // 3500 to 9500.
  auto lo = std::max<std::int64_t>(location - margin, 0);
  auto hi = std::min(location + shown->length + margin, textLength);
  return CFRange{lo, hi - lo};
}

// Fetches ahead what markBoxes() will ask for. The pieces must be cut and trimmed exactly as
// there, or the prepared ranges would not be the ones measured. A single mark gains nothing from a
// batch.
void OverlayController::prepareMarks(FocusedField& field, const std::vector<Suggestion>& suggestions,
                                     const std::vector<std::size_t>& order, const std::u16string& text) {
  preparedPieces.clear();
  if (field.markers || order.size() < 2) return;
  std::vector<std::int64_t> starts;
  for (auto i : order) starts.push_back(suggestions[i].range.location);
  field.prepareLines(starts);
  MeasuredBoxes& m = measuredBoxes;
  bool keeps = keepingBoxes && m.element && *m.element == field.element;
  std::vector<CFRange> asked;
  for (auto i : order) {
    auto r = suggestions[i].range;
    // The first piece markBoxes measures: the range up to the end of its line, trimmed.
    auto line = field.lineRange(r.location);
    if (!line || r.location < line->location || r.location >= line->location + line->length) continue;
    auto end = std::min(line->location + line->length, r.location + std::max<std::int64_t>(r.length, 1));
    CFRange piece = trimmed(text, {r.location, end - r.location});
    if (piece.length <= 0) continue;
    // Holds the pieces already kept as well, so that measure() can request all of them at once if
    // the kept boxes turn out to be stale.
    preparedPieces.push_back(piece);
    if (!keeps || !m.boxes.count({piece.location, piece.length})) asked.push_back(piece);
  }
  field.prepareBounds(asked);
}

// Walks the range line by line, since one box around a wrapped mark would also cover words beside
// it. If a line can't be had midway, the boxes so far are discarded and the range is measured as a
// whole.
std::vector<OverlayController::CGRect> OverlayController::markBoxes(FocusedField& field, CFRange range,
                                                                    const std::u16string& text) {
  auto loc = range.location;
  // An empty range is measured as one character, so it still has a place for its mark.
  auto n = std::max<std::int64_t>(range.length, 1);
  auto end = loc + n;
  auto start = loc;
  std::vector<CGRect> collected;
  bool walked = true;
  while (true) {
    auto line = field.lineRange(start);
    // The line must contain start. This also guarantees that each turn moves forward, as start
    // then becomes the end of that line.
    if (!line || start < line->location || start >= line->location + line->length) {
      walked = false;
      break;
    }
    auto lineEnd = line->location + line->length;
    auto pieceEnd = std::min(lineEnd, end);
    CFRange piece = trimmed(text, {start, pieceEnd - start});
    if (piece.length > 0) {
      auto more = pieceBoxes(field, piece, text);
      collected.insert(collected.end(), more.begin(), more.end());
    }
    start = lineEnd;
    if (start >= end || collected.size() >= LINE_WALK_BOXES) break;
  }
  if (walked && !collected.empty()) return collected;

  // One box for the range, or its pieces when it fits on one line.
  auto first = measure(field, {loc, 1});
  auto whole = measure(field, {loc, n});
  // A whole box under 1.5 times the first character's height is taken as one line: with a
  // character 16 high, 20 passes and 34 does not. Otherwise the mark is reduced to what
  // joinedBounds() can vouch for.
  if (whole && whole->width() > 0 && (!first || whole->height() < 1.5 * first->height()))
    return pieceBoxes(field, {loc, n}, text);
  if (auto joined = joinedBounds(field, {loc, n})) return {*joined};
  return {};
}

// Returns the box of a one-line piece when it is believable, else builds boxes from its
// characters. That costs up to one request per character, hence the limit of 80 and the cache of
// runs.
std::vector<OverlayController::CGRect> OverlayController::pieceBoxes(FocusedField& field, CFRange range,
                                                                     const std::u16string& text) {
  auto whole = measure(field, range);
  if (whole && whole->width() <= 0) whole.reset();
  auto single = [&]() -> std::vector<CGRect> {
    if (whole) return {*whole};
    if (auto joined = joinedBounds(field, range)) return {*joined};
    return {};
  };
  auto piece = substring(text, range);
  if (range.length < 2 || range.length > 80 || !piece) return single();
  auto count = static_cast<double>(piece->size());
  // A whole box much wider than its text is a bad answer (one to the end of the line, say).
  if (whole && !hasRightToLeft(*piece) && whole->width() <= count * std::max(8.0, whole->height()) * 3 + 20)
    return {*whole};

  std::string key = pf::formatInt(range.location) + ":" + pf::formatInt(range.length) + ":" +
                    std::to_string(std::hash<std::u16string>()(*piece));
  if (whole) {
    // Kept runs are screen positions, so they count only while the whole box is exactly where it
    // was. Without a whole box nothing could show that, and the runs are not kept.
    auto cached = runCache.find(key);
    if (cached != runCache.end() && cached->second.whole == whole) return cached->second.runs;
  }
  std::vector<CGRect> chars;
  for (std::int64_t i = 0; i < range.length; ++i) {
    auto c = measure(field, {range.location + i, 1});
    if (c && positiveArea(*c)) chars.push_back(*c);
  }
  if (chars.empty()) return single();
  // Merging looks only at the last run, so characters must come from left to right on screen,
  // which is not text order in right-to-left writing.
  std::stable_sort(chars.begin(), chars.end(),
                   [](const CGRect& a, const CGRect& b) { return a.minX() < b.minX(); });
  std::vector<CGRect> runs;
  for (const auto& c : chars) {
    if (!runs.empty()) {
      CGRect& r = runs.back();
      // A gap of up to 1.5 points joins: after a run ending at 50, a character at 51 extends it
      // and one at 52 starts another. The middles must also lie within half the run's height,
      // which keeps lines apart.
      if (c.minX() <= r.maxX() + 1.5 && std::abs(c.midY() - r.midY()) < 0.5 * r.height()) {
        r = r.unionWith(c);
        continue;
      }
    }
    runs.push_back(c);
  }
  if (runCache.size() > RUN_CACHE_LIMIT) runCache.clear();
  if (whole) runCache[key] = RunEntry{whole, runs};
  return runs;
}

// Spans the first to the last character when both are on one line. If the last has no box or sits
// on another line, only the first character is marked, rather than a block across both lines.
std::optional<OverlayController::CGRect> OverlayController::joinedBounds(FocusedField& field, CFRange range) {
  auto first = measure(field, {range.location, 1});
  if (!first || first->width() <= 0) return std::nullopt;
  if (range.length >= 2) {
    auto last = measure(field, {range.location + range.length - 1, 1});
    if (last && last->width() > 0 && std::abs(last->midY() - first->midY()) < 0.5 * first->height())
      return first->unionWith(*last);
  }
  return first;
}

// Cuts white space so a mark doesn't run under a line's trailing blanks: " the " at {4, 5} becomes
// {5, 3}. A blank range comes back with length 0, which callers test; one outside the text comes
// back unchanged.
OverlayController::CFRange OverlayController::trimmed(const std::u16string& text, CFRange range) {
  auto size = static_cast<std::int64_t>(text.size());
  if (range.location < 0 || range.length < 0 || range.location + range.length > size) return range;
  auto start = range.location, end = range.location + range.length;
  auto space = [](char16_t c) {
    return !pf::isHighSurrogate(c) && !pf::isLowSurrogate(c) && u_isUWhiteSpace(c);
  };
  while (start < end && space(text[start])) ++start;
  while (end > start && space(text[end - 1])) --end;
  return {start, end - start};
}

bool OverlayController::hasRightToLeft(const std::u16string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (pf::isHighSurrogate(text[i]) && i + 1 < text.size() && pf::isLowSurrogate(text[i + 1])) {
      // Joins the two halves into one code point, so D83D DE00 becomes 1F600. The extra step past
      // the second half keeps it from being read as a character.
      c = 0x10000 + ((static_cast<char32_t>(text[i]) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF))
      return true;
  }
  return false;
}

// Compares the words Word reports at the range with the suggestion's original, so a shifted
// position doesn't mark the wrong word. Answers are cached per element, suggestion and range,
// which also limits the report below to once per cached mismatch.
bool OverlayController::wordIsThere(FocusedField& field, const Suggestion& suggestion,
                                    std::int64_t textLength) {
  auto loc = suggestion.range.location, len = suggestion.range.length;
  if (len < 1) return true;
  std::string key = std::to_string(static_cast<std::size_t>(field.element.hash())) + "|" + suggestion.id +
                    "|" + pf::formatInt(loc) + "|" + pf::formatInt(len);
  if (auto known = wordChecks.find(key); known != wordChecks.end()) return known->second;
  if (wordChecks.size() > WORD_CHECKS_LIMIT) wordChecks.clear();
  auto there = field.string(CFRange{loc, len});
  // No answer is not a mismatch: the mark stays, and the question isn't repeated while the entry
  // is kept.
  if (!there) {
    wordChecks[key] = true;
    return true;
  }
  bool same = *there == suggestion.original;
  wordChecks[key] = same;
  if (same) return true;

  // From here on only the report is prepared. For a mark at 1000 the window starts at 700 and pos
  // is 300; the word found at 304 reads as "4 characters away". Of several hits the nearest
  // counts, and the earlier one on a tie.
  std::string finding = "not within 300 characters";
  auto lo = std::max<std::int64_t>(loc - WORD_WINDOW, 0);
  auto pos = loc - lo;
  auto windowLength = std::min(pos + len + WORD_WINDOW, textLength - lo);
  if (windowLength > 0 && !suggestion.original.empty()) {
    if (auto window = field.string(CFRange{lo, windowLength})) {
      std::optional<std::int64_t> best;
      for (auto at = window->find(suggestion.original); at != std::u16string::npos;
           at = window->find(suggestion.original, at + 1)) {
        auto o = static_cast<std::int64_t>(at);
        if (!best || std::abs(o - pos) < std::abs(*best - pos)) best = o;
      }
      if (best) finding = pf::formatInt(*best - pos) + " characters away";
    }
  }
  // The message carries positions and lengths, not the words themselves.
  say("[every-app] word check in " + field.bundleID + (field.isCell() ? " (table cell)" : "") + ": a " +
      pf::formatInt(len) + "-character mark at " + pf::formatInt(loc) + " isn't where Word has the word (" +
      pf::formatInt(static_cast<std::int64_t>(there->size())) + " characters there; the word is " + finding +
      ")");
  return false;
}

}  // namespace tessaly
