/*
 * Breaks UTF-16 text into monospace lines and turns ranges of it into boxes on screen. layoutBox
 * lays the whole text out anew on each call, finds an offset's line with lineIndexAt and its
 * column with cellsBetween, then unites the boxes of the range's characters. Nothing is cached,
 * and the layout functions take no lock themselves. The lock that the simulated desktops share is
 * made here on first use.
 */
#include "platform/sim/TextLayout.h"

#include <algorithm>
#include <mutex>

#include "platform/foundation/Text.h"

namespace platform::sim {

namespace {

bool isBreak(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

// The cell column of `offset` within its line.
CFIndex cellsBetween(const std::u16string& text, CFIndex from, CFIndex to) {
  CFIndex cells = 0;
  for (CFIndex i = from; i < to; ++i) {
    char16_t c = text[i];
    if (foundation::isLowSurrogate(c) && i > from && foundation::isHighSurrogate(text[i - 1])) continue;
    if (isBreak(c)) continue;
    ++cells;
  }
  return cells;
}

}  // namespace

std::recursive_mutex& simMutex() {
  static std::recursive_mutex m;
  return m;
}

std::vector<CFRange> layoutLines(const std::u16string& text, CFIndex columns) {
  std::vector<CFRange> lines;
  CFIndex n = static_cast<CFIndex>(text.size());
  CFIndex start = 0, cells = 0;
  CFIndex i = 0;
  while (i < n) {
    char16_t c = text[i];
    if (isBreak(c)) {
      CFIndex end = i + 1;
      if (c == u'\r' && end < n && text[end] == u'\n') ++end;
      lines.push_back({start, end - start});
      start = end;
      cells = 0;
      i = end;
      continue;
    }
    CFIndex width =
        (foundation::isHighSurrogate(c) && i + 1 < n && foundation::isLowSurrogate(text[i + 1])) ? 2 : 1;
    // Wrapping waits for the next character, so a line that exactly fills its columns gets no
    // empty line after it: "abcd" in 2 columns gives {0, 2} and {2, 2}. Zero columns means no
    // wrapping.
    if (columns > 0 && cells == columns) {
      lines.push_back({start, i - start});
      start = i;
      cells = 0;
    }
    ++cells;
    i += width;
  }
  // The rest is always a line, even an empty one: an empty text gives {0, 0}, so cellBox has a
  // line to index.
  lines.push_back({start, n - start});
  return lines;
}

std::size_t lineIndexAt(const std::vector<CFRange>& lines, CFIndex offset) {
  for (std::size_t k = 0; k < lines.size(); ++k)
    if (offset < lines[k].end()) return k;
  return lines.empty() ? 0 : lines.size() - 1;
}

std::optional<CGRect> layoutBox(const std::u16string& text, const Layout& layout, const CGRect& frame,
                                CFRange range) {
  CFIndex n = static_cast<CFIndex>(text.size());
  if (range.location < 0 || range.length < 0 || range.end() > n) return std::nullopt;
  auto lines = layoutLines(text, layout.columns);
  double x0 = frame.origin.x + layout.inset.x - layout.scroll.x;
  double y0 = frame.origin.y + layout.inset.y - layout.scroll.y;
  auto cellBox = [&](CFIndex offset, bool wide) {
    auto k = lineIndexAt(lines, offset);
    CFIndex col = cellsBetween(text, lines[k].location, offset);
    return foundation::CGRectMake(x0 + col * layout.charWidth, y0 + k * layout.lineHeight,
                                  wide ? layout.charWidth : 0, layout.lineHeight);
  };
  if (range.length == 0) return cellBox(range.location, false);
  std::optional<CGRect> box;
  for (CFIndex i = range.location; i < range.end(); ++i) {
    char16_t c = text[i];
    bool trailing = foundation::isLowSurrogate(c) && i > 0 && foundation::isHighSurrogate(text[i - 1]);
    // A low surrogate takes the box of its pair, and a line break adds a box of no width.
    CGRect r = trailing ? cellBox(i - 1, true) : cellBox(i, !isBreak(c));
    box = box ? box->unionWith(r) : r;
  }
  return box;
}

}  // namespace platform::sim
