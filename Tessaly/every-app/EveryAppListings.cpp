// The engine's two deeper "[probe] " listings: the window tree around a Word document (how Word
// lays out pages, cells and comments) and the attributed runs of a Slack field (the marks that
// matter when its text goes to checking). Counts and shapes only, never the text itself.
#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_set>

#include "every-app/EveryAppEngine.h"
#include "every-app/ProbeForms.h"
#include "every-app/TextRuns.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Text.h"

namespace tessaly {

using namespace platform::ax;
using namespace tessaly::probeforms;
using platform::foundation::clock;
using platform::foundation::formatInt;
using platform::foundation::fromUTF16;

namespace {

constexpr double kTreeInterval = 10;
constexpr double kTreeTime = 0.8;
constexpr int kTreeDepth = 15;
constexpr std::size_t kTreeElements = 600;
constexpr std::size_t kTreeGroup = 25;
constexpr std::size_t kMaxRunText = 5000;
constexpr std::size_t kMaxEntries = 60;
constexpr std::size_t kChildrenPerElement = 40;
constexpr int kRunDepth = 2;
constexpr double kRunTime = 0.3;

struct CountedMark {
  char16_t mark;
  const char* label;
};
const CountedMark countedMarks[] = {{u'\uFFFC', "obj"}, {u'@', "@"},           {u'#', "#"},
                                    {u':', ":"},        {u'`', "`"},           {u'*', "*"},
                                    {u'_', "_"},        {u'~', "~"},           {u'\u2022', "bullet"},
                                    {u'\n', "newline"}, {u'\u2028', "linesep"}};

const char* const kCodeFonts[] = {"Mono", "Courier", "Menlo", "Monaco", "Consol", "Code"};

std::optional<std::string> text(const Value* v) {
  if (!v || !v->string()) return std::nullopt;
  return fromUTF16(*v->string());
}

// "AXDOMClassList" as a list of texts, absent when it is no list.
std::optional<std::vector<std::string>> classList(const AXUIElement& element) {
  auto r = AXUIElementCopyAttributeValue(element, "AXDOMClassList");
  if (!r.succeeded() || !r.value || !r.value->array()) return std::nullopt;
  std::vector<std::string> out;
  for (auto& entry : *r.value->array())
    if (auto s = entry.string()) out.push_back(fromUTF16(*s));
  return out;
}

std::string firstFour(std::vector<std::string> classes) {
  if (classes.size() > 4) classes.resize(4);
  return joined(classes, ".");
}

std::string runEntry(const AttributedString::Run& run, const std::u16string& all) {
  auto names = runAttributeNames(run.attributes);
  std::sort(names.begin(), names.end());
  std::vector<std::string> marks;
  auto find = [&](std::string_view key) -> const Value* {
    for (auto& [k, v] : run.attributes)
      if (k == key) return &v;
    return nullptr;
  };
  if (auto* font = find("AXFont"); font && font->dictionary()) {
    auto name = text(font->find("AXFontName"));
    if (!name) name = text(font->find("AXFontFamily"));
    std::string size = "?";
    if (auto* s = font->find("AXFontSize"))
      if (auto n = s->number()) size = whole(*n);
    std::string mark = "font " + name.value_or("?") + " " + size;
    if (name && std::any_of(std::begin(kCodeFonts), std::end(kCodeFonts),
                            [&](const char* fragment) { return name->find(fragment) != std::string::npos; }))
      mark += " MONO";
    marks.push_back(mark);
  }
  if (find("AXLink")) marks.push_back("LINK");
  if (find("AXAttachment")) marks.push_back("ATTACHMENT");
  if (find("AXBackgroundColor")) marks.push_back("background");
  auto n = static_cast<std::int64_t>(all.size());
  auto from = std::clamp<std::int64_t>(run.range.location, 0, n);
  auto to = std::clamp<std::int64_t>(run.range.location + run.range.length, from, n);
  auto piece = all.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  return range(run.range) + " {" + joined(names, ",") + "} " + joined(marks, " ") + " [" +
         EveryAppEngine::counts(piece) + "]";
}

}  // namespace

std::string EveryAppEngine::counts(const std::u16string& s) {
  std::vector<std::string> items;
  for (auto& [mark, label] : countedMarks)
    if (auto n = occurrences(s, mark); n >= 1) items.push_back(std::string(label) + "\u00D7" + count(n));
  std::size_t emoji = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (platform::foundation::isHighSurrogate(s[i]) && i + 1 < s.size() &&
        platform::foundation::isLowSurrogate(s[i + 1])) {
      c = 0x10000 + ((char32_t(s[i]) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00);
      ++i;
    }
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION)) ++emoji;
  }
  if (emoji >= 1) items.push_back("emoji\u00D7" + count(emoji));
  return items.empty() ? "-" : joined(items, " ");
}

void EveryAppEngine::probeTree(FocusedField& f) {
  auto now = clock().now();
  if (now - treeProbedAt <= kTreeInterval) return;
  auto window = axElement(f.element, "AXWindow");
  if (!window) return;
  treeProbedAt = now;
  auto deadline = now + kTreeTime;

  std::vector<AXUIElement> pages;
  if (auto r = AXUIElementCopyAttributeValue(f.element, "AXSharedTextUIElements");
      r.succeeded() && r.value && r.value->array())
    for (auto& entry : *r.value->array())
      if (auto e = entry.element()) pages.push_back(*e);

  std::unordered_set<AXUIElement> visited;
  std::vector<std::string> entries;
  std::function<void(const AXUIElement&, int)> walk = [&](const AXUIElement& e, int depth) {
    if (depth > kTreeDepth || visited.size() >= kTreeElements || clock().now() > deadline || visited.count(e))
      return;
    visited.insert(e);
    std::string entry = std::string(static_cast<std::size_t>(depth), '.') + role(e);
    if (auto description = axString(e, "AXRoleDescription")) entry += " '" + fromUTF16(*description) + "'";
    if (auto identifier = axString(e, "AXIdentifier"); identifier && !identifier->empty())
      entry += " id=" + fromUTF16(*identifier);
    if (auto frame = FocusedField::frameOf(e)) entry += " " + box(*frame);
    auto r = axString(e, "AXRole").value_or(u"");
    if (r == u"AXTextArea" || r == u"AXTextField" || r == u"AXStaticText") {
      if (auto value = axString(e, "AXValue")) {
        entry += " text " + count(value->size()) + " chars, cell ends " + count(occurrences(*value, u'\a')) +
                 ", paragraphs " + count(occurrences(*value, u'\r') + occurrences(*value, u'\n'));
        if (auto shared = axRange(e, "AXSharedCharacterRange")) entry += ", shared " + range(*shared);
      }
    }
    if (r == u"AXTable") {
      std::size_t rows = 0;
      for (auto& c : axChildren(e)) rows += axString(c, "AXRole") == u"AXRow";
      entry += " rows " + count(rows);
      if (auto columns = AXUIElementCopyAttributeValue(e, "AXColumns");
          columns.succeeded() && columns.value && columns.value->array())
        entry += " columns " + count(columns.value->array()->size());
    }
    if (CFEqual(e, f.element)) entry += " <- FOCUSED";
    if (std::any_of(pages.begin(), pages.end(), [&](const AXUIElement& p) { return CFEqual(p, e); }))
      entry += " <- page";
    entries.push_back(std::move(entry));
    for (auto& c : axInside(e)) walk(c, depth + 1);
  };
  walk(*window, 0);

  std::string header = "tree " + f.bundleID + " | " + count(visited.size()) + " elements";
  if (clock().now() > deadline) header += ", stopped at 0.8 s";
  writeProbe(header);
  for (std::size_t k = 0; k * kTreeGroup < entries.size(); ++k) {
    auto first = entries.begin() + static_cast<std::ptrdiff_t>(k * kTreeGroup);
    auto last = entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), (k + 1) * kTreeGroup));
    writeProbe("tree " + f.bundleID + " #" + count(k) + " | " +
               joined(std::vector<std::string>(first, last), " ; "));
  }
}

void EveryAppEngine::probeRuns(FocusedField& f) {
  if (!SLACK_APPS().count(f.bundleID)) return;
  auto value = f.text();
  if (!value) return;
  auto n = value->size();
  if (n < 1 || n > kMaxRunText) return;
  auto started = clock().now();

  std::vector<std::string> runs;
  std::string runsPart;
  auto parameter = AXValueCreate(CFRange{f.textOffset(), static_cast<std::int64_t>(n)});
  if (!parameter) {
    runsPart = "no attributed string (error " + formatInt(kAXErrorFailure) + ")";
  } else {
    auto r = AXUIElementCopyParameterizedAttributeValue(f.element, "AXAttributedStringForRange", *parameter);
    if (r.succeeded() && r.value && r.value->attributedString()) {
      auto& attributed = *r.value->attributedString();
      for (auto& run : attributed.runs) {
        if (runs.size() == kMaxEntries) break;
        runs.push_back(runEntry(run, attributed.string));
      }
      runsPart = count(runs.size()) + " runs: " + joined(runs, " | ");
    } else {
      runsPart = "no attributed string (error " + formatInt(r.error) + ")";
    }
  }

  std::vector<std::string> inside;
  std::function<void(const AXUIElement&, int)> walk = [&](const AXUIElement& e, int depth) {
    auto late = [&] { return clock().now() - started >= kRunTime; };
    if (depth > kRunDepth || inside.size() >= kMaxEntries || late()) return;
    auto children = axChildren(e);
    if (children.size() > kChildrenPerElement)
      children.erase(children.begin() + kChildrenPerElement, children.end());
    for (auto& c : children) {
      if (inside.size() >= kMaxEntries || late()) return;
      std::string entry = std::string(static_cast<std::size_t>(depth + 1), '>') + role(c);
      if (auto classes = classList(c))
        if (auto joinedClasses = firstFour(*classes); !joinedClasses.empty()) entry += " ." + joinedClasses;
      std::string textPart = "-";
      for (auto attribute : {"AXValue", "AXTitle", "AXDescription"})
        if (auto t = axString(c, attribute)) {
          textPart = count(t->size()) + " chars [" + counts(*t) + "]";
          break;
        }
      entry += " " + textPart;
      if (auto url = AXUIElementCopyAttributeValue(c, "AXURL"); url.succeeded() && url.value) entry += " URL";
      inside.push_back(std::move(entry));
      walk(c, depth + 1);
    }
  };
  walk(f.element, 0);

  auto classes = classList(f.element);
  std::string boxClasses = classes ? firstFour(*classes) : "-";
  auto marks = counts(*value);
  std::string signature = count(n) + "|" + count(runs.size()) + "|" + count(inside.size()) + "|" + marks;
  if (signature == lastRunsSignature) return;
  lastRunsSignature = signature;
  auto ms = static_cast<std::int64_t>((clock().now() - started) * 1000);
  writeProbe(f.bundleID + " runs | box ." + boxClasses + " | " + count(n) + " chars [" + marks + "] | " +
             runsPart + " | inside: " + (inside.empty() ? std::string("none") : joined(inside, " ")) + " | " +
             formatInt(ms) + " ms");
}

}  // namespace tessaly
