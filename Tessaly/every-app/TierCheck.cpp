// The tier check: what a field allows, found by reading it. Three sample characters are
// measured; boxes that are consistently off the field are tried mirrored against the first
// screen and moved by the element's position, and the correction that makes them fit is kept.
#include <cmath>
#include <set>
#include <utility>

#include "every-app/AXReaders.h"
#include "every-app/FocusedField.h"
#include "every-app/RectMath.h"
#include "platform/foundation/Text.h"

namespace tessaly {

using platform::foundation::CGRectMake;
using platform::foundation::formatInt;

namespace {

constexpr int kSamples = 3;
// A box this high or higher is no character box.
constexpr double kMaxBoxHeight = 400;
// A fallback box wider than this and than kWideRatio times its height spans a paragraph.
constexpr double kWideWidth = 60;
constexpr double kWideRatio = 4;
// Boxes are compared with the field's frame grown by this much on every side.
constexpr double kFrameSlack = 40;

std::int64_t whole(double v) { return static_cast<std::int64_t>(std::trunc(v)); }

std::string describe(const CGRect& r) {
  return formatInt(whole(r.origin.x)) + "," + formatInt(whole(r.origin.y)) + " " +
         formatInt(whole(r.size.width)) + "x" + formatInt(whole(r.size.height));
}

}  // namespace

std::optional<FieldTier> makeFieldTier(std::int64_t rawValue) {
  if (rawValue < 0 || rawValue > 3) return std::nullopt;
  return static_cast<FieldTier>(rawValue);
}

TierCheck checkTier(FocusedField& field) {
  auto text = field.text();
  std::optional<CFRange> selection;
  if (!text) {
    selection = field.selection();
    if (!selection) {
      if (field.selectedText()) return {FieldTier::selectionOnly, "selection only", true};
      return {FieldTier::none, "nothing readable", true};
    }
    text = std::u16string();
  } else {
    selection = field.selection();
  }
  if (!selection) return {FieldTier::selectionOnly, "no selection range", true};

  auto n = static_cast<std::int64_t>(text->size());
  if (n < 2) return {FieldTier::text, "too short to test positions", false};
  const CFRange samples[kSamples] = {{0, 1}, {n / 2, 1}, {n - 1, 1}};

  // Measured uncorrected, so that a correction found before does not hide a change.
  field.boundsFix = FocusedField::BoundsFix::none;
  std::vector<CGRect> usable;
  // Whether every usable box came the index way, the only one a correction is applied to.
  bool correctable = true;
  int wide = 0;
  for (auto& sample : samples) {
    auto b = field.bounds(sample);
    if (!b || !(b->size.width > 0 || b->size.height > 0) || b->size.height >= kMaxBoxHeight) continue;
    bool fallback = !field.markers && field.indexBoundsFail;
    if (fallback && b->size.width > kWideWidth && b->size.width > kWideRatio * b->size.height) {
      ++wide;
      continue;
    }
    usable.push_back(*b);
    correctable = correctable && field.correctsBounds(sample);
  }
  bool via = !field.markers && field.indexBoundsFail;
  std::set<std::pair<std::int64_t, std::int64_t>> positions;
  for (auto& b : usable) positions.emplace(whole(b.origin.x), whole(b.origin.y));
  auto distinct = positions.size();

  auto frame = FocusedField::frameOf(field.element);
  std::optional<CGRect> grown;
  if (frame)
    grown = CGRectMake(frame->origin.x - kFrameSlack, frame->origin.y - kFrameSlack,
                       frame->size.width + 2 * kFrameSlack, frame->size.height + 2 * kFrameSlack);
  bool inside = !usable.empty();
  if (grown) {
    inside = false;
    for (auto& b : usable) inside = inside || intersects(b, *grown);
  }
  // A long document scrolled away from its start, middle and end shows none of the three:
  // a character of the stretch it does show tells whether the boxes are the screen's.
  if (grown && !inside && usable.size() >= 2 && distinct >= 2 && !field.markers) {
    if (auto shown = axRange(field.element, "AXVisibleCharacterRange")) {
      auto at = shown->location - field.textOffset() + shown->length / 2;
      auto b = at >= 0 && at < n ? field.bounds({at, 1}) : std::nullopt;
      inside = b && (b->size.width > 0 || b->size.height > 0) && b->size.height < kMaxBoxHeight &&
               intersects(*b, *grown);
    }
  }
  auto count = formatInt(static_cast<std::int64_t>(usable.size())) + "/" + formatInt(kSamples);

  if (usable.size() >= 2 && distinct >= 2 && inside)
    return {FieldTier::positions, count + (via ? " via " + field.boundsVia : std::string()), true};

  // A correction is only worth choosing for boxes that bounds(of:) will correct; others would
  // draw in the wrong place, so such a field stays at the text tier.
  if (usable.size() >= 2 && distinct >= 2 && grown && correctable) {
    for (auto correction : {FocusedField::BoundsFix::flipped, FocusedField::BoundsFix::relative}) {
      bool fits = true;
      for (auto& b : usable)
        fits = fits && intersects(FocusedField::fix(b, correction, field.element), *grown);
      if (!fits) continue;
      field.boundsFix = correction;
      return {FieldTier::positions,
              count + " (moved: " + std::string(FocusedField::rawValue(correction)) + ")", true};
    }
  }

  std::string reason;
  if (usable.empty()) {
    reason = wide > 0 ? formatInt(wide) + " paragraph-wide" : "none";
  } else {
    reason = inside ? "same box" : "outside the field";
    if (wide > 0) reason += ", " + formatInt(wide) + " paragraph-wide";
    if (distinct <= 1)
      reason += " " + formatInt(whole(usable.front().size.width)) + "x" +
                formatInt(whole(usable.front().size.height));
  }
  if (via) reason += " via " + field.boundsVia;
  if (!inside && !usable.empty() && frame) {
    reason += ": field " + describe(*frame) + ", boxes ";
    for (std::size_t k = 0; k < usable.size(); ++k) reason += (k ? " / " : "") + describe(usable[k]);
  }
  return {FieldTier::text, count + " (" + reason + ")", true};
}

}  // namespace tessaly
