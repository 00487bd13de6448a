// FocusedField's static helpers: frames and origins, box corrections and unions, the offset map
// between two renderings of one text, the text runs of rich fields, links, code, and the HTML
// form of pasted text.
#include <algorithm>

#include "every-app/FocusedField.h"
#include "platform/appkit/Screen.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Text.h"

namespace tessaly {

using namespace platform::ax;
using platform::foundation::clock;

namespace {

// Longest text, in UTF-16 units, that lineUp() accepts for either side.
constexpr std::size_t kLineUpLimit = 49999;
constexpr int kRunDepth = 7;
constexpr int kRunElements = 600;
constexpr double kRunDeadline = 0.15;

// Units allowed between two text runs in findRuns(). Unlike isSkippable(), this includes the
// no-break space.
bool isSeparator(char16_t c) {
  return c == u' ' || c == u'\n' || c == u'\r' || c == 0x00A0 || c == 0xFFFC || c == 0x2028 || c == 0x2029;
}

// Units that may go unmatched in either text: line breaks, spaces and object placeholders.
bool isSkippable(char16_t c) {
  return c == u'\n' || c == u'\r' || c == u' ' || c == 0x2028 || c == 0x2029 || c == 0xFFFC;
}

bool isSpace(char16_t c) { return c == u' ' || c == 0x00A0; }
bool isBreakOrObject(char16_t c) {
  return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029 || c == 0xFFFC;
}

// A success may still carry no value, so callers test the result and then its type.
std::optional<Value> attribute(const AXUIElement& element, std::string_view name) {
  auto r = AXUIElementCopyAttributeValue(element, name);
  if (!r.succeeded()) return std::nullopt;
  return std::move(r.value);
}

struct Piece {
  AXUIElement element;
  std::u16string text;
  bool code;
  std::optional<std::u16string> link;
};

// Collects the static texts below an element in document order, handing code and link state down
// from parent to child. Depth, element count and deadline are tested on entry to each level.
struct RunWalk {
  double deadline;
  int counter = 0;
  std::vector<Piece> pieces;

  void walk(const AXUIElement& element, int depth, bool code, const std::optional<std::u16string>& link) {
    if (depth > kRunDepth || counter >= kRunElements || clock().now() > deadline) return;
    for (auto& child : axChildren(element)) {
      ++counter;
      auto role = axString(child, "AXRole");
      if (role == u"AXStaticText") {
        auto value = axString(child, "AXValue");
        // Empty texts are left out; they would give runs of length 0.
        if (value && !value->empty()) pieces.push_back({child, *value, code, link});
        continue;
      }
      std::optional<std::u16string> own;
      if (role == u"AXLink") own = FocusedField::linkURL(child);
      bool childCode = code || FocusedField::isCode(child);
      // The outermost link wins: a link found inside another one keeps the outer address. Code
      // state likewise holds for everything below the element that set it.
      walk(child, depth + 1, childCode, link ? link : own);
    }
  }
};

}  // namespace

// Needs both attributes; a position without a size gives no frame.
std::optional<CGRect> FocusedField::frameOf(const AXUIElement& element) {
  auto position = attribute(element, "AXPosition");
  auto size = attribute(element, "AXSize");
  if (!position || !size) return std::nullopt;
  auto p = position->point();
  auto s = size->size();
  if (!p || !s) return std::nullopt;
  return CGRect{*p, *s};
}

std::optional<CGPoint> FocusedField::originOf(const AXUIElement& element) {
  auto position = attribute(element, "AXPosition");
  if (!position) return std::nullopt;
  return position->point();
}

// Brings a reported box into the coordinates used for the other boxes. none returns it as it came.
CGRect FocusedField::fix(CGRect rect, BoundsFix fix, const AXUIElement& element) {
  switch (fix) {
    case BoundsFix::none:
      return rect;
    case BoundsFix::flipped: {
      auto screens = platform::appkit::Screen::screens();
      double h = screens.empty() ? 0 : screens.front().frame.height();
      // Turns a y counted from the bottom into one counted from the top. With a first screen 1000
      // high, a box at y 100 with height 20 moves to 1000 - 120 = 880.
      return platform::foundation::CGRectMake(rect.minX(), h - rect.maxY(), rect.width(), rect.height());
    }
    case BoundsFix::relative:
      // Adds the element's own origin: a box at (10, 5) in an element at (300, 200) becomes (310,
      // 205). If the origin cannot be read, the box stays as it was.
      if (auto origin = originOf(element)) return rect.offsetBy(origin->x, origin->y);
      return rect;
  }
  return rect;
}

// Unites the boxes of the pieces, each asked of its own element. One piece without a usable box
// fails the whole request, because a union lacking a piece would look valid yet cover too little.
std::optional<CGRect> FocusedField::box(const std::vector<RunPiece>& of) {
  if (of.empty()) return std::nullopt;
  std::optional<CGRect> united;
  for (auto& piece : of) {
    auto range = AXValueCreate(piece.range);
    if (!range) return std::nullopt;
    auto r = AXUIElementCopyParameterizedAttributeValue(piece.element, "AXBoundsForRange", *range);
    if (!r.succeeded() || !r.value) return std::nullopt;
    auto rect = r.value->rect();
    if (!rect || (rect->size.width <= 0 && rect->size.height <= 0)) return std::nullopt;
    united = united ? united->unionWith(*rect) : *rect;
  }
  return united;
}

// Maps offsets in a to offsets in b when the two differ in breaks, spaces or object placeholders;
// another mismatch gives nullopt. The result has a.size() + 1 entries, so a range's end can be
// mapped as well, and it never decreases. For a = "a b" and b = "a\nb" it is {0, 2, 2, 3}.
std::optional<std::vector<std::int64_t>> FocusedField::lineUp(const std::u16string& a,
                                                              const std::u16string& b) {
  if (a.size() > kLineUpLimit || b.size() > kLineUpLimit) return std::nullopt;
  std::vector<std::int64_t> map(a.size() + 1, 0);
  std::size_t j = 0, i = 0;
  // Each pass advances j, i or both, or returns, so the work stays linear in the two lengths.
  while (j < a.size()) {
    char16_t x = a[j];
    if (i < b.size()) {
      char16_t y = b[i];
      if (x == y) {
        map[j++] = static_cast<std::int64_t>(i++);
        continue;
      }
      // A space in a first passes over breaks and placeholders in b, looking for a space to pair
      // with. An ordinary and a no-break space count as equal.
      if (isSpace(x)) {
        if (isBreakOrObject(y)) {
          ++i;
          continue;
        }
        if (isSpace(y)) {
          map[j++] = static_cast<std::int64_t>(i++);
          continue;
        }
      } else if (isSkippable(y)) {
        ++i;
        continue;
      }
    }
    // This unit of a has no partner, so it maps to the next unread position in b and i stays put.
    // For a = "a\nb" and b = "ab" the break maps to 1, as does the following b.
    if (isSkippable(x)) {
      map[j++] = static_cast<std::int64_t>(i);
      continue;
    }
    return std::nullopt;
  }
  map[a.size()] = static_cast<std::int64_t>(i);
  return map;
}

// Places the static texts found under an element within the field's value. The runs come out in
// ascending order without overlap, with offsets into value.
std::optional<std::vector<TextRun>> FocusedField::findRuns(const AXUIElement& in,
                                                           const std::u16string& value) {
  RunWalk walk{clock().now() + kRunDeadline};
  walk.walk(in, 0, false, std::nullopt);
  // A walk that ran out of time may have missed pieces; a partial list would misplace runs.
  if (walk.pieces.empty() || clock().now() > walk.deadline) return std::nullopt;
  std::vector<TextRun> runs;
  std::size_t cursor = 0;
  for (auto& piece : walk.pieces) {
    // Searching from the cursor keeps repeated texts apart: in "go go" the first piece lands at 0
    // and the second at 3.
    auto found = value.find(piece.text, cursor);
    if (found == std::u16string::npos) return std::nullopt;
    // What lies between two runs must be separators. If find() jumped over real text, the tree and
    // the value disagree and the whole list is dropped.
    for (std::size_t k = cursor; k < found; ++k)
      if (!isSeparator(value[k])) return std::nullopt;
    runs.push_back({piece.element, static_cast<std::int64_t>(found),
                    static_cast<std::int64_t>(piece.text.size()), piece.code, piece.link});
    cursor = found + piece.text.size();
  }
  return runs;
}

// The attribute may arrive as a URL or as a plain string; both are accepted. An empty address
// counts as none, so an enclosing walk does not record it as a link.
std::optional<std::u16string> FocusedField::linkURL(const AXUIElement& element) {
  auto v = attribute(element, "AXURL");
  if (!v) return std::nullopt;
  std::optional<std::u16string> text;
  if (auto url = v->url())
    text = url->absoluteString;
  else if (auto s = v->string())
    text = *s;
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Judges by subrole first, which spares reading the class list. Otherwise one matching class name
// is enough.
bool FocusedField::isCode(const AXUIElement& element) {
  if (axString(element, "AXSubrole") == u"AXCodeStyleGroup") return true;
  auto classes = attribute(element, "AXDOMClassList");
  if (!classes || !classes->array()) return false;
  static const std::u16string suffix = u"code-block";
  for (auto& entry : *classes->array()) {
    auto name = entry.string();
    if (!name) continue;
    if (*name == u"ql-code-block" || *name == u"code" || *name == u"c-mrkdwn__pre") return true;
    // The length test comes first because the subtraction is unsigned and would wrap for names
    // shorter than the suffix.
    if (name->size() >= suffix.size() &&
        name->compare(name->size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

// Writes the HTML in ASCII, with numeric references for the rest, so the result does not depend on
// the encoding a reader assumes. Markup characters pass through unchanged, since the input is
// already HTML.
std::string FocusedField::portableHTML(const std::u16string& html) {
  std::string out = "<meta charset=\"utf-8\">";
  out.reserve(out.size() + html.size());
  for (std::size_t k = 0; k < html.size(); ++k) {
    char32_t c = html[k];
    if (platform::foundation::isHighSurrogate(html[k]) && k + 1 < html.size() &&
        platform::foundation::isLowSurrogate(html[k + 1])) {
      // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600, written as 128512. The extra ++k steps over the low half.
      c = 0x10000 + ((static_cast<char32_t>(html[k]) - 0xD800) << 10) + (html[k + 1] - 0xDC00);
      ++k;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A lone surrogate is no character; its unit value keeps the output plain ASCII.
      out += "&#" + platform::foundation::formatInt(static_cast<std::int64_t>(c)) + ";";
    }
  }
  return out;
}

}  // namespace tessaly
