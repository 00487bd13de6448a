#include "platform/atspi/TextQueries.h"

#include <algorithm>
#include <cstdlib>

#include "platform/atspi/Offsets.h"
#include "platform/foundation/Text.h"

namespace platform::atspi {

using namespace ax;
using foundation::CFIndex;

namespace {

AXResult failure(AXError e) { return AXResult{e, std::nullopt}; }
AXResult of(Value v) { return AXResult{kAXErrorSuccess, std::move(v)}; }
std::u16string u16(std::string_view s) { return foundation::toUTF16(s); }

}  // namespace

std::vector<std::int64_t> lineStarts(Call& c, const Node& n, const std::u16string& text) {
  auto characters = toCharacters(text, static_cast<std::int64_t>(text.size()));
  std::vector<std::int64_t> starts;
  std::int64_t at = 0;
  while (true) {
    auto reply = c.method(n.bus, n.path, kText, "GetStringAtOffset",
                          g_variant_new("(iu)", static_cast<gint32>(at), 3u), "(sii)");
    if (!reply) break;
    const char* s = nullptr;
    gint32 start = 0, end = 0;
    g_variant_get(reply.get(), "(&sii)", &s, &start, &end);
    if (starts.empty() || start > starts.back()) starts.push_back(start);
    if (end <= at || end >= characters) {
      // A text that ends in a line break has an empty last line after it.
      if (end >= characters && !text.empty() && text.back() == u'\n' && starts.back() < characters)
        starts.push_back(characters);
      break;
    }
    at = end;
  }
  if (c.failed()) {
    if (c.error() == kAXErrorCannotComplete) return {};
    c.forgive();
    // Hard line breaks only, when the application cannot say how it wraps.
    starts = {0};
    std::int64_t index = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (foundation::isHighSurrogate(text[i]) && i + 1 < text.size() &&
          foundation::isLowSurrogate(text[i + 1]))
        ++i;
      ++index;
      if (text[i] == u'\n') starts.push_back(index);
    }
  }
  if (starts.empty()) starts.push_back(0);
  return starts;
}

AXResult boundsOf(Call& c, const Node& n, std::int64_t start, std::int64_t end) {
  Box b;
  auto extents = [&](const char* method, GVariant* args) {
    auto reply = c.method(n.bus, n.path, kText, method, args, "(iiii)");
    if (reply) g_variant_get(reply.get(), "(iiii)", &b.x, &b.y, &b.width, &b.height);
    return reply != nullptr;
  };
  if (end > start) {
    if (!extents("GetRangeExtents",
                 g_variant_new("(iiu)", static_cast<gint32>(start), static_cast<gint32>(end), 0u)))
      return failure(c.error());
  } else {
    // A caret: the box of the character after it, no wider than a line; at the very end the
    // right edge of the last character.
    if (!extents("GetCharacterExtents", g_variant_new("(iu)", static_cast<gint32>(start), 0u)))
      return failure(c.error());
    if (b.height <= 0 && start > 0) {
      if (!extents("GetCharacterExtents", g_variant_new("(iu)", static_cast<gint32>(start - 1), 0u)))
        return failure(c.error());
      b.x += b.width;
    }
    b.width = 0;
  }
  if (b.height <= 0) return failure(kAXErrorNoValue);
  return of(Value(toScreen(b)));
}

AXResult attributedOf(Call& c, const Node& n, const std::u16string& text, CFRange r, std::int64_t start,
                      std::int64_t end) {
  AttributedString out;
  out.string = text.substr(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length));
  if (r.length == 0) return of(Value(std::move(out)));
  struct Span {
    std::int64_t start, end;
    Dictionary attributes;
  };
  std::vector<Span> spans;
  for (std::int64_t at = start; at < end;) {
    auto reply = c.method(n.bus, n.path, kText, "GetAttributeRun",
                          g_variant_new("(ib)", static_cast<gint32>(at), TRUE), "(a{ss}ii)");
    if (!reply) break;
    Variant dict(g_variant_get_child_value(reply.get(), 0));
    gint32 rs = 0, re = 0;
    g_variant_get_child(reply.get(), 1, "i", &rs);
    g_variant_get_child(reply.get(), 2, "i", &re);
    Dictionary attrs;
    const char* family = nullptr;
    const char* size = nullptr;
    g_variant_lookup(dict.get(), "family-name", "&s", &family);
    g_variant_lookup(dict.get(), "size", "&s", &size);
    if (family || size) {
      Dictionary font;
      if (family) {
        font.emplace_back("AXFontName", Value(u16(family)));
        font.emplace_back("AXFontFamily", Value(u16(family)));
      }
      if (size) font.emplace_back("AXFontSize", Value(std::strtod(size, nullptr)));
      attrs.emplace_back("AXFont", Value(std::move(font)));
    }
    auto next = std::max<std::int64_t>(re, at + 1);
    spans.push_back(Span{at, std::min(next, end), std::move(attrs)});
    at = next;
  }
  if (c.failed()) {
    if (c.error() == kAXErrorCannotComplete) return failure(c.error());
    c.forgive();
    spans = {Span{start, end, {}}};
  }
  // Links split the runs they lie in.
  struct Link {
    std::int64_t start, end;
    Node object;
  };
  std::vector<Link> links;
  if (implements(c, n, kHypertext)) {
    auto count = c.method(n.bus, n.path, kHypertext, "GetNLinks", nullptr, "(i)");
    gint32 total = 0;
    if (count) g_variant_get(count.get(), "(i)", &total);
    for (gint32 i = 0; i < total && i < 512 && !c.failed(); ++i) {
      auto reply = c.method(n.bus, n.path, kHypertext, "GetLink", g_variant_new("(i)", i), "((so))");
      if (!reply) break;
      const char *bus = nullptr, *path = nullptr;
      g_variant_get(reply.get(), "((&s&o))", &bus, &path);
      Node link{bus, path, n.pid};
      auto ls = c.property(link.bus, link.path, kHyperlink, "StartIndex");
      auto le = c.property(link.bus, link.path, kHyperlink, "EndIndex");
      if (!ls || !le) break;
      std::int64_t a = g_variant_get_int32(ls.get()), b = g_variant_get_int32(le.get());
      auto object = c.method(link.bus, link.path, kHyperlink, "GetObject", g_variant_new("(i)", 0), "((so))");
      Node target = link;
      if (object) {
        const char *ob = nullptr, *op = nullptr;
        g_variant_get(object.get(), "((&s&o))", &ob, &op);
        if (op && std::string(op) != kNullPath) target = Node{ob, op, n.pid};
      }
      if (b > start && a < end) links.push_back(Link{std::max(a, start), std::min(b, end), target});
    }
    if (c.failed()) {
      if (c.error() == kAXErrorCannotComplete) return failure(c.error());
      c.forgive();
    }
  }
  std::vector<std::int64_t> cuts{start, end};
  for (auto& s : spans) cuts.push_back(s.start), cuts.push_back(s.end);
  for (auto& l : links) cuts.push_back(l.start), cuts.push_back(l.end);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    auto a = cuts[k], b = cuts[k + 1];
    if (a < start || b > end) continue;
    AttributedString::Run run;
    auto ua = toUnits(text, a) - r.location, ub = toUnits(text, b) - r.location;
    ua = std::clamp<std::int64_t>(ua, 0, r.length);
    ub = std::clamp<std::int64_t>(ub, ua, r.length);
    run.range = CFRange{ua, ub - ua};
    for (auto& s : spans)
      if (s.start <= a && s.end >= b) run.attributes = s.attributes;
    for (auto& l : links)
      if (l.start <= a && l.end >= b) run.attributes.emplace_back("AXLink", Value(handleFor(l.object)));
    if (run.range.length > 0) out.runs.push_back(std::move(run));
  }
  return of(Value(std::move(out)));
}

}  // namespace platform::atspi
