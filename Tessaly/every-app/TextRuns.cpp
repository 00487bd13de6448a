// FocusedField: text runs, run pieces, the value-to-marker map, links and code ranges.
#include <algorithm>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "every-app/FocusedField.h"
#include "every-app/TextRanges.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"

namespace tessaly {

using namespace platform::ax;
using platform::foundation::clock;

namespace {

// Runs and the map are answered from their caches this long after being made or confirmed.
constexpr double kCacheAge = 0.3;

using Units = std::int64_t;

// The start and end of the composed character sequence (grapheme cluster) holding `at`.
std::pair<Units, Units> composedSequence(const std::u16string& text, Units at) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return {at, at + 1};
  icu::UnicodeString s(false, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()));
  it->setText(s);
  auto n = static_cast<int32_t>(text.size());
  auto pos = static_cast<int32_t>(at);
  // Asked from the next unit: an offset inside a surrogate pair would otherwise be taken for the
  // pair's start and give the sequence before it.
  int32_t start = it->isBoundary(pos) ? pos : it->preceding(pos + 1);
  int32_t end = it->following(pos);
  if (start == icu::BreakIterator::DONE) start = 0;
  if (end == icu::BreakIterator::DONE) end = n;
  return {start, end};
}

}  // namespace

std::vector<std::string> runAttributeNames(const Dictionary& attributes) {
  std::vector<std::string> names;
  for (auto& [key, value] : attributes) {
    std::string name = key;
    for (auto at = name.find("AX"); at != std::string::npos; at = name.find("AX", at)) name.erase(at, 2);
    names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::vector<TextRun>> FocusedField::textRuns() {
  auto now = clock().uptime();
  if (runCache && now - runCache->at < kCacheAge) return runCache->runs;
  auto current = text();
  if (runCache && runCache->text == current) {
    runCache->at = now;
    return runCache->runs;
  }
  std::optional<std::vector<TextRun>> runs;
  if (current) runs = findRuns(element, *current);
  runCache = RunCache{current, now, runs};
  return runs;
}

std::optional<std::vector<RunPiece>> FocusedField::runPieces(CFRange forRange) {
  auto runs = textRuns();
  if (!runs) return std::nullopt;
  std::vector<RunPiece> pieces;
  if (forRange.length == 0) {
    for (auto& run : *runs)
      if (run.start <= forRange.location && forRange.location <= run.start + run.length) {
        pieces.push_back({run.element, CFRange{forRange.location - run.start, 0}});
        break;
      }
  } else {
    for (auto& run : *runs) {
      auto lo = std::max(forRange.location, run.start);
      auto hi = std::min(forRange.end(), run.start + run.length);
      if (lo < hi) pieces.push_back({run.element, CFRange{lo - run.start, hi - lo}});
    }
  }
  if (pieces.empty()) return std::nullopt;
  return pieces;
}

std::optional<std::vector<std::int64_t>> FocusedField::valueToMarker() {
  auto now = clock().uptime();
  if (markerMatch && now - markerMatch->at < kCacheAge) return markerMatch->map;
  auto current = text();
  if (markerMatch && markerMatch->text == current) {
    markerMatch->at = now;
    return markerMatch->map;
  }
  MarkerMatch match{current, now, std::nullopt, false};
  if (current) {
    auto r =
        AXUIElementCopyParameterizedAttributeValue(element, "AXTextMarkerRangeForUIElement", Value(element));
    if (r.succeeded() && r.value && r.value->textMarkerRange()) {
      if (auto markerText = string(*r.value->textMarkerRange())) {
        if (*markerText == *current) {
          std::vector<std::int64_t> identity(current->size() + 1);
          for (std::size_t k = 0; k < identity.size(); ++k) identity[k] = static_cast<std::int64_t>(k);
          match.map = std::move(identity);
          match.same = true;
        } else {
          match.map = lineUp(*current, *markerText);
        }
      }
    }
  }
  markerMatch = match;
  return match.map;
}

std::optional<TextMarkerRange> FocusedField::valueMarkerSpan(CFRange forRange) {
  if (markers) {
    auto a = marker(forRange.location, false);
    if (!a) return std::nullopt;
    std::optional<TextMarker> b = a;
    if (forRange.length != 0) b = marker(forRange.location + forRange.length, false);
    if (!b) return std::nullopt;
    return markerRange(*a, *b);
  }
  auto map = valueToMarker();
  if (!map) return std::nullopt;
  if (forRange.location < 0 || forRange.length < 0 ||
      forRange.location + forRange.length >= static_cast<std::int64_t>(map->size()))
    return std::nullopt;
  auto s = (*map)[static_cast<std::size_t>(forRange.location)];
  auto e = (*map)[static_cast<std::size_t>(forRange.location + forRange.length)];
  auto a = marker(s, false);
  if (!a) return std::nullopt;
  std::optional<TextMarker> b = a;
  if (e - s >= 1) b = marker(e, false);
  if (!b) return std::nullopt;
  return markerRange(*a, *b);
}

std::optional<std::u16string> FocusedField::link(CFRange holding) {
  auto runs = textRuns();
  if (!runs || runs->empty()) return std::nullopt;
  std::optional<std::u16string> url;
  std::int64_t covered = 0;
  for (auto& run : *runs) {
    auto runEnd = run.start + run.length;
    bool touches = holding.length > 0
                       ? std::max(run.start, holding.location) < std::min(runEnd, holding.end())
                       : run.start < holding.location && holding.location <= runEnd;
    if (!touches) continue;
    if (!run.link) return std::nullopt;
    if (url && *url != *run.link) return std::nullopt;
    url = run.link;
    if (holding.length > 0)
      covered += std::min(runEnd, holding.end()) - std::max(run.start, holding.location);
  }
  if (holding.length > 0 && url && covered != holding.length) return std::nullopt;
  return url;
}

std::optional<FocusedField::LinkedEdit> FocusedField::linkedEdit(CFRange range,
                                                                 const std::u16string& replacement,
                                                                 const std::optional<std::u16string>& in) {
  if (!in || replacement.empty()) return std::nullopt;
  auto old = substring(*in, range);
  if (!old) return std::nullopt;
  auto url = link(range);
  if (!url) return std::nullopt;
  const std::u16string& p = *old;
  const std::u16string& q = replacement;
  Units lp = static_cast<Units>(p.size()), lq = static_cast<Units>(q.size());
  Units prefix = 0;
  while (prefix < lp && prefix < lq && p[prefix] == q[prefix]) ++prefix;
  Units suffix = 0;
  while (suffix < lp - prefix && suffix < lq - prefix && p[lp - 1 - suffix] == q[lq - 1 - suffix]) ++suffix;
  // Never split a composed character: move the prefix back to where its sequence starts.
  if (prefix < lp) prefix = std::min(prefix, composedSequence(p, prefix).first);
  if (prefix < lq) prefix = std::min(prefix, composedSequence(q, prefix).first);
  suffix = std::min({suffix, lp - prefix, lq - prefix});
  if (suffix > 0) {
    Units d = lp - suffix;
    if (d < lp) {
      auto [s, e] = composedSequence(p, d);
      if (s < d) suffix = lp - e;
    }
    d = lq - suffix;
    if (d < lq) {
      auto [s, e] = composedSequence(q, d);
      if (s < d) suffix = std::min(suffix, lq - e);
    }
    if (suffix < 1) suffix = 0;
  }
  auto middle = q.substr(static_cast<std::size_t>(prefix), static_cast<std::size_t>(lq - suffix - prefix));
  if (middle.empty() && lp - prefix - suffix < 1) return std::nullopt;
  return LinkedEdit{*url, CFRange{range.location + prefix, lp - prefix - suffix}, middle};
}

std::vector<CFRange> FocusedField::codeRanges() {
  std::vector<CFRange> out;
  if (auto runs = textRuns())
    for (auto& run : *runs)
      if (run.code) out.push_back({run.start, run.length});
  return out;
}

}  // namespace tessaly
