#include "every-app/TextRanges.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace tessaly {

using platform::foundation::CFIndex;
using platform::foundation::CFRange;

namespace {

bool fits(const std::u16string& text, CFRange range) {
  return range.location >= 0 && range.length >= 0 && range.location <= static_cast<CFIndex>(text.size()) &&
         range.length <= static_cast<CFIndex>(text.size()) - range.location;
}

// The range widened to whole composed character sequences (grapheme clusters). An empty range
// at a boundary stays as it is; one inside a sequence takes the whole sequence.
CFRange composedRange(const std::u16string& text, CFRange range) {
  auto n = static_cast<int32_t>(text.size());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it || n == 0) return range;
  icu::UnicodeString s(false, reinterpret_cast<const UChar*>(text.data()), n);
  it->setText(s);
  auto start = static_cast<int32_t>(range.location);
  auto end = static_cast<int32_t>(range.end());
  bool inside = start > 0 && start < n && !it->isBoundary(start);
  if (inside) {
    // Asked from the next unit: an offset inside a surrogate pair would otherwise be taken for
    // the pair's start and give the sequence before it.
    int32_t before = it->preceding(start + 1);
    start = before == icu::BreakIterator::DONE ? 0 : before;
  }
  if (range.length > 0 || inside) {
    int32_t last = range.length > 0 ? end - 1 : static_cast<int32_t>(range.location);
    if (last < n) {
      int32_t after = it->following(last);
      end = after == icu::BreakIterator::DONE ? n : std::max(end, after);
    }
  }
  return CFRange{start, end - start};
}

}  // namespace

std::optional<std::u16string> substring(const std::u16string& text, CFRange range) {
  if (!fits(text, range)) return std::nullopt;
  return text.substr(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length));
}

std::optional<std::u16string> replacing(const std::u16string& text, CFRange range,
                                        const std::u16string& with) {
  if (!fits(text, range)) return std::nullopt;
  auto out = text;
  out.replace(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length), with);
  return out;
}

TextDifference difference(const std::u16string& from, const std::u16string& to) {
  auto la = static_cast<CFIndex>(from.size()), lb = static_cast<CFIndex>(to.size());
  CFIndex i = 0;
  while (i < la && i < lb && from[static_cast<std::size_t>(i)] == to[static_cast<std::size_t>(i)]) ++i;
  CFIndex j = 0;
  while (j < la - i && j < lb - i &&
         from[static_cast<std::size_t>(la - 1 - j)] == to[static_cast<std::size_t>(lb - 1 - j)])
    ++j;
  auto r = composedRange(from, CFRange{i, la - i - j});
  CFIndex tail = la - r.end();
  CFIndex length = lb - r.location - tail;
  std::u16string text;
  if (r.location <= lb && length > 0)
    text = to.substr(static_cast<std::size_t>(r.location), static_cast<std::size_t>(length));
  return {CFRange{r.location, la - r.location - tail}, text};
}

}  // namespace tessaly
