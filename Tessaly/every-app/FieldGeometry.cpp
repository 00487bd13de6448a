// FocusedField: screen boxes of character ranges (with the corrections some applications need),
// measurements made later off the main thread, lines, and the field's visible frame.
#include "every-app/FocusedField.h"
#include "every-app/RectMath.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Text.h"

namespace tessaly {

using namespace platform::ax;

namespace {

// Ancestors looked at for the scroll areas and window around a field.
constexpr int kClipAncestors = 12;

// Asks for the box of a marker span on whatever element is passed in. It touches no field state,
// so a BoundsQuery can run it with captured copies.
std::optional<CGRect> markerBox(const AXUIElement& element, const TextMarkerRange& span) {
  auto r = AXUIElementCopyParameterizedAttributeValue(element, "AXBoundsForTextMarkerRange", Value(span));
  if (!r.succeeded() || !r.value) return std::nullopt;
  return r.value->rect();
}

// One positive side is enough: a caret box 0 wide and 18 high counts as real, while 0 by 0 does
// not.
bool hasSize(const CGRect& r) { return r.size.width > 0 || r.size.height > 0; }

}  // namespace

// Turns field offsets into a marker span first, so it serves marker fields as well as value fields
// that can also be read through markers. The box is returned without boundsFix.
std::optional<CGRect> FocusedField::markerBounds(CFRange range) {
  auto span = valueMarkerSpan(range);
  if (!span) return std::nullopt;
  return markerBox(element, *span);
}

// Tries the routes in a fixed order: markers for a marker field, then, once index boxes are known
// to fail, text pieces and value markers, and last AXBoundsForRange. correctsBounds() and
// boundsQuery() repeat this order and must change along with it.
std::optional<CGRect> FocusedField::bounds(CFRange of) {
  if (markers) return markerBounds(of);
  if (indexBoundsFail) {
    if (auto pieces = runPieces(of)) {
      boundsVia = "text pieces";
      return box(*pieces);
    }
    if (valueToMarker()) {
      boundsVia = "text markers";
      return markerBounds(of);
    }
  }
  // Ranges in this class count from the start of the field's own text; the element may count from
  // further back. With a text offset of 200, {5, 3} is asked as {205, 3}.
  auto range = AXValueCreate(CFRange{of.location + textOffset(), of.length});
  if (!range) return std::nullopt;
  auto r = AXUIElementCopyParameterizedAttributeValue(element, "AXBoundsForRange", *range);
  std::optional<CGRect> rect;
  if (r.succeeded() && r.value) rect = r.value->rect();
  if (rect && hasSize(*rect)) return fix(*rect, boundsFix, element);
  // An empty range may rightly have no box, so a failure counts against the element only when
  // length is above 0.
  if (of.length > 0 && !indexBoundsFail) {
    // Set before the recursive call below, which therefore enters the fallback branch and cannot
    // come back here to recurse again.
    indexBoundsFail = true;
    if (!r.succeeded())
      indexBoundsAnswer = "error " + platform::foundation::formatInt(r.error);
    else
      indexBoundsAnswer = rect ? "empty box" : "no box";
    // The fallbacks are open now; a field that can be read through text markers tries them at
    // once, the others from the next request on.
    if (valueToMarker()) return bounds(of);
  }
  // Reached with an empty box, for example for a caret range: its position is still corrected and
  // returned, and the caller has to accept a box without size.
  if (!rect) return std::nullopt;
  return fix(*rect, boundsFix, element);
}

// Tells whether bounds() would, in the present state, take the AXBoundsForRange route, which is
// where boundsFix is applied. Piece and marker boxes come back unfixed, so a correction says
// nothing about them.
bool FocusedField::correctsBounds(CFRange of) {
  if (markers) return false;
  if (!indexBoundsFail) return true;
  return !runPieces(of) && !valueToMarker();
}

// Chooses the route now and returns a callable that does the measuring later. The callables
// capture copies and not the field itself, so they neither read nor change its members when they
// run. Nullopt means no request could be built.
std::optional<FocusedField::BoundsQuery> FocusedField::boundsQuery(CFRange of) {
  auto markerQuery = [&]() -> std::optional<BoundsQuery> {
    auto span = valueMarkerSpan(of);
    if (!span) return std::nullopt;
    return BoundsQuery([element = element, span = *span] { return markerBox(element, span); });
  };
  if (markers) return markerQuery();
  if (indexBoundsFail) {
    if (auto pieces = runPieces(of))
      return BoundsQuery([pieces = std::move(*pieces)] { return box(pieces); });
    if (valueToMarker()) return markerQuery();
  }
  auto range = AXValueCreate(CFRange{of.location + textOffset(), of.length});
  if (!range) return std::nullopt;
  // The kind of correction is frozen here, but for a relative fix the element's origin is read
  // when the query runs. Unlike bounds(), a failure inside the query does not set indexBoundsFail.
  return BoundsQuery(
      [element = element, range = std::move(*range), correction = boundsFix]() -> std::optional<CGRect> {
        auto r = AXUIElementCopyParameterizedAttributeValue(element, "AXBoundsForRange", range);
        if (!r.succeeded() || !r.value) return std::nullopt;
        auto rect = r.value->rect();
        if (!rect) return std::nullopt;
        return fix(*rect, correction, element);
      });
}

// Announces the ranges that bounds() is about to ask for. They must be shifted by textOffset()
// just as bounds() does, or the prepared requests would name other characters. Fields that already
// use another route have nothing to prepare.
void FocusedField::prepareBounds(const std::vector<CFRange>& ranges) {
  if (markers || indexBoundsFail) return;
  std::vector<Value> asked;
  auto t = textOffset();
  for (const auto& r : ranges)
    if (auto v = AXValueCreate(CFRange{r.location + t, r.length})) asked.push_back(*v);
  AXUIElementPrepareParameterized(element, "AXBoundsForRange", asked);
}

// Does the same for the first request of lineRange(), again with shifted offsets.
void FocusedField::prepareLines(const std::vector<std::int64_t>& offsets) {
  if (markers) return;
  std::vector<Value> asked;
  auto t = textOffset();
  for (auto at : offsets) asked.emplace_back(at + t);
  AXUIElementPrepareParameterized(element, "AXLineForIndex", asked);
}

// Finds the line holding an offset and returns it in field offsets. A marker field gets the line
// as a marker range; a value field needs two requests, index to line number and line number to
// range.
std::optional<CFRange> FocusedField::lineRange(std::int64_t at) {
  if (markers) {
    auto m = marker(at, false);
    if (!m) return std::nullopt;
    auto r =
        AXUIElementCopyParameterizedAttributeValue(element, "AXLineTextMarkerRangeForTextMarker", Value(*m));
    if (!r.succeeded() || !r.value || !r.value->textMarkerRange()) return std::nullopt;
    return offsets(*r.value->textMarkerRange());
  }
  auto t = textOffset();
  auto line = AXUIElementCopyParameterizedAttributeValue(element, "AXLineForIndex", Value(at + t));
  if (!line.succeeded() || !line.value) return std::nullopt;
  auto n = line.value->integer();
  if (!n) return std::nullopt;
  auto range = AXUIElementCopyParameterizedAttributeValue(element, "AXRangeForLine", Value(*n));
  if (!range.succeeded() || !range.value) return std::nullopt;
  auto r = range.value->range();
  if (!r) return std::nullopt;
  // Takes the shift back out: with an offset of 200, position 10 is asked as 210, and an answer of
  // {205, 30} becomes {5, 30}.
  return CFRange{r->location - t, r->length};
}

// Collects the enclosing scroll areas and window, nearest first, and keeps the list in clips_. An
// empty result is stored too, so the climb is not repeated for a field without such ancestors.
const std::vector<AXUIElement>& FocusedField::clips() {
  if (clips_) return *clips_;
  std::vector<AXUIElement> found;
  auto ancestor = axElement(element, "AXParent");
  for (int k = 0; ancestor && k < kClipAncestors; ++k) {
    auto role = axString(*ancestor, "AXRole");
    if (role == u"AXScrollArea" || role == u"AXWindow") found.push_back(*ancestor);
    if (role == u"AXWindow") break;
    ancestor = axElement(*ancestor, "AXParent");
  }
  clips_ = std::move(found);
  return *clips_;
}

// Narrows the box by one clip after another, each working on what the previous ones left. A clip
// whose frame cannot be read is skipped.
std::optional<CGRect> FocusedField::clipped(std::optional<CGRect> rect) {
  if (!rect) return std::nullopt;
  auto current = *rect;
  for (auto& clip : clips()) {
    auto frame = frameOf(clip);
    if (!frame) continue;
    // A clip that would hide everything is passed over: a field scrolled out of one scroll
    // area keeps the frame the outer clips leave it.
    if (auto part = visiblePart(current, *frame)) current = *part;
  }
  return current;
}

std::optional<CGRect> FocusedField::visibleFrame() { return clipped(frameOf(element)); }

}  // namespace tessaly
