// FocusedField: from offsets to text markers: the field's start, marker ranges, the index way
// and the walk, and the cache that keeps repeated lookups cheap.
#include <iterator>

#include "every-app/FocusedField.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"

namespace tessaly {

using namespace platform::ax;
using platform::foundation::clock;

namespace {

// A walk gives up after this many line-end jumps, steps in all, and stalls in a row.
constexpr int kMaxLineJumps = 500;
constexpr int kMaxSteps = 3000;
constexpr int kMaxStalls = 4;
constexpr std::size_t kMaxCachedMarkers = 4000;
constexpr double kCacheCheckInterval = 0.3;
// Every step is a round trip to the other application on the main thread; a slow application
// stops the walk here instead of at its step bound. The markers passed stay cached, so a later
// lookup goes on from them.
constexpr double kWalkTime = 0.15;

std::optional<Value> ask(const AXUIElement& element, std::string_view attribute, const Value& parameter) {
  auto r = AXUIElementCopyParameterizedAttributeValue(element, attribute, parameter);
  if (!r.succeeded()) return std::nullopt;
  return std::move(r.value);
}

std::optional<TextMarker> askMarker(const AXUIElement& element, std::string_view attribute,
                                    const Value& parameter) {
  auto v = ask(element, attribute, parameter);
  if (!v || !v->textMarker()) return std::nullopt;
  return *v->textMarker();
}

std::optional<TextMarkerRange> askRange(const AXUIElement& element, std::string_view attribute,
                                        const Value& parameter) {
  auto v = ask(element, attribute, parameter);
  if (!v || !v->textMarkerRange()) return std::nullopt;
  return *v->textMarkerRange();
}

}  // namespace

std::optional<TextMarker> FocusedField::fieldStart() {
  auto whole = askRange(element, "AXTextMarkerRangeForUIElement", Value(element));
  if (!whole) return std::nullopt;
  if (auto m = askMarker(element, "AXStartTextMarkerForTextMarkerRange", Value(*whole))) return m;
  if (auto copy = markerRangeCopyStart()) return copy(*whole);
  return std::nullopt;
}

std::optional<TextMarkerRange> FocusedField::markerRange(const TextMarker& a, const TextMarker& b) {
  Value pair(Array{Value(a), Value(b)});
  if (auto r = askRange(element, "AXTextMarkerRangeForUnorderedTextMarkers", pair)) return r;
  if (auto r = askRange(element, "AXTextMarkerRangeForTextMarkers", pair)) return r;
  if (auto create = markerRangeCreate()) return create(nullptr, a, b);
  return std::nullopt;
}

std::optional<std::int64_t> FocusedField::signedOffset(const TextMarker& start, const TextMarker& marker) {
  auto r = markerRange(start, marker);
  if (!r) return std::nullopt;
  auto length = static_cast<std::int64_t>(string(*r).value_or(std::u16string()).size());
  if (length == 0) return 0;
  // The range builder puts the markers in text order, so a marker before the field's start
  // becomes the range's start: the length alone would read as a place inside the field.
  std::optional<TextMarker> first = askMarker(element, "AXStartTextMarkerForTextMarkerRange", Value(*r));
  if (!first)
    if (auto copy = markerRangeCopyStart()) first = copy(*r);
  if (first && *first == marker) return -length;
  return length;
}

void FocusedField::checkMarkerCache(bool force) {
  auto now = clock().uptime();
  if (!force && now - markerCacheChecked <= kCacheCheckInterval) return;
  markerCacheChecked = now;
  auto current = text();
  if (current != markerCacheText || markerCache.size() > kMaxCachedMarkers) {
    markerCache.clear();
    markerCacheText = std::move(current);
  }
}

std::optional<TextMarker> FocusedField::marker(std::int64_t at, bool fresh) {
  if (at < 0) return std::nullopt;
  const double deadline = clock().uptime() + kWalkTime;
  auto late = [&] { return clock().uptime() > deadline; };
  auto start = fieldStart();
  if (!start) return std::nullopt;
  checkMarkerCache(fresh);
  if (at == 0) return start;
  if (auto hit = markerCache.find(at); hit != markerCache.end()) return hit->second;

  // The offset of a marker: the length of the text from the field's start to it.
  auto offsetOf = [&](const TextMarker& m) -> std::optional<std::int64_t> {
    auto r = markerRange(*start, m);
    if (!r) return std::nullopt;
    return static_cast<std::int64_t>(string(*r).value_or(std::u16string()).size());
  };

  if (indexWorks != false) {
    std::optional<TextMarker> found;
    if (auto index = ask(element, "AXIndexForTextMarker", Value(*start)); index && index->integer()) {
      if (auto candidate = askMarker(element, "AXTextMarkerForIndex", Value(*index->integer() + at))) {
        if (offsetOf(*candidate) == at) found = candidate;
      }
    }
    if (found) {
      indexWorks = true;
      markerPath = "index";
      markerCache.emplace(at, *found);
      return found;
    }
    if (!indexWorks) indexWorks = false;
  }

  // The walk starts from the nearest cached offset below the target.
  TextMarker cur = *start;
  std::int64_t pos = 0;
  if (auto below = markerCache.lower_bound(at); below != markerCache.begin()) {
    --below;
    cur = below->second;
    pos = below->first;
  }
  int steps = 0;
  for (int jumps = 0; jumps < kMaxLineJumps && pos < at && steps < kMaxSteps && !late(); ++jumps) {
    auto candidate = askMarker(element, "AXNextLineEndTextMarkerForTextMarker", Value(cur));
    if (!candidate) break;
    auto offset = offsetOf(*candidate);
    if (!offset || *offset <= pos || *offset > at) break;
    markerCache.emplace(*offset, *candidate);
    cur = *candidate;
    pos = *offset;
    ++steps;
  }
  int stalls = 0;
  while (pos < at && steps < kMaxSteps && !late()) {
    auto candidate = askMarker(element, "AXNextTextMarkerForTextMarker", Value(cur));
    if (!candidate) break;
    auto offset = offsetOf(*candidate);
    if (!offset || *offset < pos || *offset > at) break;
    if (*offset == pos) {
      if (++stalls > kMaxStalls) break;
    } else {
      stalls = 0;
    }
    cur = *candidate;
    markerCache.emplace(*offset, *candidate);
    pos = *offset;
    ++steps;
  }
  markerPath = pos == at ? "walk" : "none";
  if (pos != at) return std::nullopt;
  if (auto hit = markerCache.find(at); hit != markerCache.end()) return hit->second;
  return cur;
}

}  // namespace tessaly
