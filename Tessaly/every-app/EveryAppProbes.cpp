// The engine's diagnostic "[probe] " lines about fields and documents: how the followed
// application exposes its text, selection, frame, lines and scrolling. They only read from the
// other application; nothing here carries the field's text itself.
#include <algorithm>
#include <charconv>
#include <utility>

#include "every-app/EveryAppEngine.h"
#include "every-app/ProbeForms.h"
#include "platform/appkit/RunningApplication.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Text.h"

namespace tessaly {

using namespace platform::ax;
using namespace tessaly::probeforms;
using platform::foundation::clock;
using platform::foundation::formatInt;

namespace {

constexpr double kChildRolesTime = 0.1;
constexpr double kDocumentLinesTime = 0.4;
constexpr double kScrollLinesTime = 0.3;
constexpr std::size_t kMaxLines = 60;
constexpr double kLinesTurnTime = 0.005;
constexpr int kAroundLimit = 12;
constexpr int kScrollAreaLimit = 8;
constexpr std::size_t kChildRolesPerLevel = 12;
constexpr std::size_t kRolesUnderLimit = 8;

std::string version(std::int32_t pid) {
  auto app = NSRunningApplication::withProcessIdentifier(pid);
  if (!app) return "?";
  auto url = app->bundleURL();
  if (!url) return "?";
  platform::foundation::Bundle bundle(*url);
  auto* v = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString");
  return v && v->asString() ? *v->asString() : "?";
}

std::string threeDecimals(double v) {
  if (!std::isfinite(v)) return "?";
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 3);
  if (r.ec != std::errc()) return "?";
  return std::string(buffer, r.ptr);
}

}  // namespace

void EveryAppEngine::writeProbe(const std::string& line) {
  if (!probe || line == lastProbeLine) return;
  lastProbeLine = line;
  // Roles, identifiers and names come from other applications: one log line each, always.
  log("[probe] " + platform::foundation::escapeControl(line));
}

void EveryAppEngine::probeField(FocusedField& f, const TierCheck& check, std::int64_t readMs) {
  const auto& element = f.element;
  auto text = f.text();
  std::string textPart = text ? "readable (" + count(text->size()) + " chars)" : error(element, "AXValue");
  auto selection = f.selection();
  std::string selectionPart, selectedPart;
  if (selection) {
    selectionPart = range(*selection);
    if (selection->length < 1) {
      selectedPart = "-";
    } else if (auto selected = f.selectedText()) {
      selectedPart = "readable (" + count(selected->size()) + ")";
    } else {
      selectedPart = error(element, "AXSelectedText");
    }
  } else {
    selectedPart = "-";
    selectionPart = f.markers ? "none" : error(element, "AXSelectedTextRange");
  }
  std::string writable = std::string("value ") + flag(settable(element, "AXValue")) + ", selected text " +
                         flag(settable(element, "AXSelectedText")) + ", range " +
                         flag(settable(element, "AXSelectedTextRange"));
  auto frame = FocusedField::frameOf(element);
  auto best = tiers.find(f.bundleID);
  std::string bestPart = best == tiers.end() ? "-" : tier(best->second);

  // Lengths, the frame and the timing stay out of the signature: typing alone writes no line.
  std::string signature = f.bundleID + " " + f.role + " " + flag(text.has_value()) + " " +
                          flag(selection.has_value()) + " " + selectedPart.substr(0, 5) + " " + writable +
                          " " + check.note + " " + tier(check.tier);
  if (signature == lastSignature) return;
  lastSignature = signature;

  std::string line = f.bundleID + " " + version(f.pid);
  line += " | role " + f.role + "/" + f.subrole + (f.markers ? " (text markers)" : "");
  line += " | text " + textPart;
  line += " | selection " + selectionPart;
  line += " | selected text " + selectedPart;
  line += " | writable: " + writable;
  line += " | frame " + (frame ? size(*frame) : std::string("none"));
  line += " | positions " + check.note;
  line += " | tier " + tier(check.tier) + " (best " + bestPart + ")";
  line += " | read " + formatInt(readMs) + " ms";
  line += f.markerSupport();
  writeProbe(line);
}

void EveryAppEngine::probeDocument(const std::shared_ptr<FocusedField>& held) {
  auto& f = *held;
  if (!isDocument(f)) return;
  if (probedDocument && CFEqual(*probedDocument, f.element)) return;
  probedDocument = f.element;
  lastScrollLine.clear();
  auto started = clock().now();
  const auto& element = f.element;

  auto text = f.text().value_or(std::u16string());
  std::string characters = "-";
  if (auto r = AXUIElementCopyAttributeValue(element, "AXNumberOfCharacters"); r.succeeded() && r.value)
    if (auto n = r.value->integer()) characters = formatInt(*n);
  auto visible = axRange(element, "AXVisibleCharacterRange");

  std::vector<std::string> around;
  auto ancestor = axElement(element, "AXParent");
  for (int k = 0; ancestor && k < kAroundLimit; ++k) {
    auto r = axString(*ancestor, "AXRole");
    std::string roleText = r ? platform::foundation::fromUTF16(*r) : "?";
    auto frame = FocusedField::frameOf(*ancestor);
    around.push_back(roleText + "(" + (frame ? size(*frame) : std::string("-")) + ")");
    if (roleText == "AXWindow") break;
    ancestor = axElement(*ancestor, "AXParent");
  }

  auto frame = FocusedField::frameOf(element);
  auto offset = f.textOffset();
  std::string line = "document " + f.bundleID;
  line += " | role " + f.role + "/" + f.subrole;
  line += " | text " + count(text.size()) + " chars, AXNumberOfCharacters " + characters;
  line += " | visible " + (visible ? range(*visible) : error(element, "AXVisibleCharacterRange"));
  line += " | text offset " + formatInt(offset);
  line += " | page breaks " + count(occurrences(text, u'\f')) + ", vertical tabs " +
          count(occurrences(text, u'\v'));
  line += " | frame " + (frame ? box(*frame) : std::string("none"));
  line += " | around " + joined(around, "<");
  line += " | inside " + childRoles(element, 2, clock().now() + kChildRolesTime);
  line += " | attributes " + joined(AXUIElementCopyAttributeNames(element).names, ",");
  line += " | parameterized " + joined(AXUIElementCopyParameterizedAttributeNames(element).names, ",");
  writeProbe(line);

  std::int64_t visibleStart = visible ? visible->location : 0;
  startLines(held, std::max<std::int64_t>(0, visibleStart - offset), started + kDocumentLinesTime);
  if (f.bundleID == "com.microsoft.Word") probeTree(f);
}

void EveryAppEngine::probeScroll(const std::shared_ptr<FocusedField>& held) {
  auto& f = *held;
  if (!probedDocument || !CFEqual(*probedDocument, f.element)) return;
  const auto& element = f.element;
  auto visible = axRange(element, "AXVisibleCharacterRange");
  // Only the length is written: a value field is asked for it, not for a copy of a long text.
  std::optional<std::size_t> length;
  if (f.markers || f.secure) {
    if (auto text = f.text()) length = text->size();
  } else if (auto n = AXUIElementCopyAttributeValue(element, "AXNumberOfCharacters");
             n.succeeded() && n.value) {
    if (auto i = n.value->integer(); i && *i >= 0) length = static_cast<std::size_t>(*i);
  }

  std::string scrollBar = "-";
  if (auto area = scrollAreaOf(f)) {
    // The bar itself is asked for every time: an area may drop or gain its bar.
    auto bar = axElement(*area, "AXVerticalScrollBar");
    if (!bar) {
      scrollBar = "no scroll bar";
    } else {
      auto v = AXUIElementCopyAttributeValue(*bar, "AXValue");
      auto number = v.succeeded() && v.value ? v.value->number() : std::nullopt;
      scrollBar = number ? threeDecimals(*number) : "no value";
    }
  }
  auto frame = FocusedField::frameOf(element);

  std::string summary = "visible " + (visible ? range(*visible) : std::string("-")) + " | text " +
                        (length ? count(*length) : std::string("-")) + " | scroll bar " + scrollBar +
                        " | field top " + (frame ? top(*frame) : std::string("-"));
  if (summary == lastScrollLine) return;
  auto previous = lastScrollLine;
  lastScrollLine = summary;
  // The first summary after the document line is only the baseline to compare with.
  if (previous.empty()) return;
  writeProbe("document scroll " + f.bundleID + " | " + summary);
  // The visible range is read again on the walk's first turn, so that the scroll line's reads and
  // the walk's start don't add up in one turn of the main loop.
  startLines(held, std::nullopt, 0);
}

std::optional<AXUIElement> EveryAppEngine::scrollAreaOf(FocusedField& f) {
  const auto& element = f.element;
  if (scrollArea && scrollArea->field == &f && CFEqual(scrollArea->element, element)) return scrollArea->area;
  scrollArea.reset();
  // Only an answer that says there is no such thing is final; a time-out or a failed request
  // leaves the walk unsure, and the next tick walks again.
  bool sure = true;
  auto read = [&](const AXUIElement& e, std::string_view attribute) {
    auto r = AXUIElementCopyAttributeValue(e, attribute);
    if (!r.succeeded() && r.error != kAXErrorAttributeUnsupported && r.error != kAXErrorNoValue) sure = false;
    return r;
  };
  auto parentOf = [&](const AXUIElement& e) -> std::optional<AXUIElement> {
    auto r = read(e, "AXParent");
    if (!r.succeeded() || !r.value || !r.value->element()) return std::nullopt;
    return *r.value->element();
  };
  std::optional<AXUIElement> found;
  auto ancestor = parentOf(element);
  for (int k = 0; ancestor && k < kScrollAreaLimit; ++k) {
    auto r = read(*ancestor, "AXRole");
    auto roleText = r.succeeded() && r.value ? r.value->string() : nullptr;
    if (roleText && *roleText == u"AXScrollArea") {
      found = *ancestor;
      break;
    }
    ancestor = parentOf(*ancestor);
  }
  if (found || sure) scrollArea = ScrollAreaLookup{&f, element, found};
  return found;
}

struct EveryAppEngine::LinesWalk {
  struct Record {
    std::size_t index;
    std::int64_t start;
    double top;
  };
  std::shared_ptr<FocusedField> field;
  // None until the first turn reads it from the visible range (a walk after a scroll line).
  std::optional<std::int64_t> from;
  std::int64_t pos = 0;
  std::int64_t n = 0;
  TimePoint deadline;
  std::vector<Record> records;
  std::string reason;
  bool started = false;
  bool done = false;
};

void EveryAppEngine::probeLines(const std::shared_ptr<FocusedField>& field, std::int64_t from,
                                TimePoint deadline) {
  startLines(field, from, deadline);
}

void EveryAppEngine::startLines(const std::shared_ptr<FocusedField>& field, std::optional<std::int64_t> from,
                                TimePoint deadline) {
  if (!field) return;
  // A walk under way ends here, as its deadline would have ended it; one that has read nothing
  // yet has nothing to say.
  if (auto previous = std::exchange(linesWalk, nullptr); previous && previous->started) writeLines(*previous);
  auto walk = std::make_shared<LinesWalk>();
  walk->field = field;
  walk->from = from;
  walk->deadline = deadline;
  linesWalk = walk;
  nextLinesTurn(walk);
}

void EveryAppEngine::nextLinesTurn(const std::shared_ptr<LinesWalk>& walk) {
  std::weak_ptr<EveryAppEngine> weak = weak_from_this();
  clock().async([weak, walk] {
    if (auto me = weak.lock()) me->walkLines(walk);
  });
}

void EveryAppEngine::walkLines(const std::shared_ptr<LinesWalk>& walk) {
  if (walk != linesWalk) return;
  auto& w = *walk;
  auto& f = *w.field;
  // Each line costs the other application two answers: a turn reads lines for a few
  // milliseconds at most, then lets the main loop answer whatever waits.
  auto turnEnds = clock().now() + kLinesTurnTime;
  if (!w.started) {
    w.started = true;
    if (!w.from) {
      auto now = axRange(f.element, "AXVisibleCharacterRange");
      if (!now) {
        linesWalk.reset();
        return;
      }
      w.from = std::max<std::int64_t>(0, now->location - f.textOffset());
      w.deadline = clock().now() + kScrollLinesTime;
    }
    if (auto text = f.text()) {
      w.n = static_cast<std::int64_t>(text->size());
      w.pos = std::max<std::int64_t>(0, *w.from);
    } else {
      w.done = true;
    }
  }
  while (!w.done && w.pos < w.n) {
    if (clock().now() > w.deadline) {
      w.done = true;
      break;
    }
    if (clock().now() > turnEnds) break;
    auto line = f.lineRange(w.pos);
    if (!line) {
      w.reason = "line range error at " + formatInt(w.pos);
      w.done = true;
      break;
    }
    auto first = f.bounds(CFRange{line->location, 1});
    if (!first) {
      w.reason = "bounds error at " + formatInt(line->location);
      w.done = true;
      break;
    }
    w.records.push_back({w.records.size(), line->location, first->minY()});
    auto next = line->location + std::max<std::int64_t>(line->length, 1);
    if (next >= w.n || next <= w.pos || w.records.size() == kMaxLines) {
      w.done = true;
      break;
    }
    w.pos = next;
  }
  if (w.done || w.pos >= w.n) {
    linesWalk.reset();
    writeLines(w);
    return;
  }
  nextLinesTurn(walk);
}

void EveryAppEngine::writeLines(const LinesWalk& walk) {
  const auto& records = walk.records;
  const auto& reason = walk.reason;
  std::string out = "document lines " + walk.field->bundleID + " | " + count(records.size());
  if (records.size() <= 1) {
    out += " lines read";
    if (!reason.empty()) out += " | " + reason;
    writeProbe(out);
    return;
  }
  std::vector<double> gaps;
  for (std::size_t i = 1; i < records.size(); ++i) gaps.push_back(records[i].top - records[i - 1].top);
  auto sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  double typical = sorted[sorted.size() / 2];
  double threshold = std::max(2 * typical, typical + 24);
  std::vector<std::string> jumps;
  std::size_t backwards = 0;
  for (std::size_t i = 1; i < records.size(); ++i) {
    double gap = gaps[i - 1];
    if (gap > threshold)
      jumps.push_back("line " + count(records[i].index) + " at char " + formatInt(records[i].start) + ": +" +
                      whole(gap));
    if (gap < 0) ++backwards;
  }
  out += " lines from char " + formatInt(walk.from.value_or(0)) + " | typical gap " + whole(typical) +
         " | jumps " + (jumps.empty() ? std::string("none") : joined(jumps, ", ")) + " | backwards " +
         count(backwards);
  if (!reason.empty()) out += " | stopped: " + reason;
  writeProbe(out);
}

std::string EveryAppEngine::childRoles(const AXUIElement& element, int depth, TimePoint deadline) {
  if (depth <= 0 || clock().now() > deadline) return "";
  auto inside = axInside(element);
  if (inside.size() > kChildRolesPerLevel) inside.erase(inside.begin() + kChildRolesPerLevel, inside.end());
  if (inside.empty()) return "";
  std::vector<std::string> items;
  for (auto& e : inside) {
    if (clock().now() > deadline) {
      items.push_back("\u2026");
      continue;
    }
    // The role is read first: the time it takes counts against what comes below it.
    auto item = role(e);
    item += childRoles(e, depth - 1, deadline);
    items.push_back(std::move(item));
  }
  return "[" + joined(items, ",") + "]";
}

std::string EveryAppEngine::rolesUnder(const AXUIElement& element, const AXUIElement& app) {
  auto frame = FocusedField::frameOf(element);
  if (!frame) return "no frame";
  auto hit = AXUIElementCopyElementAtPosition(app, static_cast<float>(frame->midX()),
                                              static_cast<float>(frame->midY()));
  if (hit.error != kAXErrorSuccess || !hit.element) return "error " + formatInt(hit.error);
  if (CFEqual(*hit.element, element)) return "(focus)";
  std::vector<std::string> entries;
  auto current = *hit.element;
  while (true) {
    entries.push_back(role(current));
    auto parent = axElement(current, "AXParent");
    if (!parent || entries.size() == kRolesUnderLimit) break;
    if (CFEqual(*parent, element)) {
      entries.push_back("(focus)");
      break;
    }
    current = *parent;
  }
  return joined(entries, "<");
}

}  // namespace tessaly
