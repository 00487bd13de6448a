// FocusedField: writing a replacement into another application's field. The application may
// ignore an Accessibility write, apply it somewhere else, change the text on its own or take
// keyboard input only, so every write is verified against the text it should give, falls back
// to a selection and a paste (or the Delete key), and a write that landed beside its place gets
// one repair.
#include <cmath>

#include "every-app/FocusedField.h"
#include "every-app/TextRanges.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Text.h"
#include "platform/quartz/CGEvent.h"

namespace tessaly {

using namespace platform::ax;
using platform::appkit::Pasteboard;
using platform::appkit::PasteboardData;
using platform::appkit::PasteboardItem;
using platform::appkit::PasteboardType;
using platform::foundation::clock;
using platform::foundation::formatInt;
namespace quartz = platform::quartz;

namespace {

// Ranges and replacements longer than this are never repaired (UTF-16 units).
constexpr std::int64_t kRepairLimit = 200;
// The checked selection tries shifts up to this far either way, within this many seconds.
constexpr int kMaxShift = 8;
constexpr double kSelectDeadline = 2.5;
// How long a set selection may take to read back, and the step between reads.
constexpr double kSettleTime = 0.3;
constexpr double kSettleStep = 0.01;
// How long a paste or key press may take to show in the text, and the step between reads.
constexpr double kChangeTime = 1.5;
constexpr double kChangeStep = 0.015;
// When the user's pasteboard is put back after a paste.
constexpr double kRestoreDelay = 0.6;

std::int64_t units(const std::u16string& s) { return static_cast<std::int64_t>(s.size()); }

bool setRange(const AXUIElement& element, CFRange range) {
  auto value = AXValueCreate(range);
  return value && AXUIElementSetAttributeValue(element, "AXSelectedTextRange", *value) == kAXErrorSuccess;
}

std::u16string escapeHTML(const std::u16string& s) {
  std::u16string out;
  for (char16_t c : s) {
    switch (c) {
      case u'&':
        out += u"&amp;";
        break;
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      case u'"':
        out += u"&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A key press (down and up) posted to one process, with exactly the given modifier flags, so
// a modifier the user happens to hold does not change what the key does.
bool postKey(std::int32_t pid, quartz::CGKeyCode key, quartz::CGEventFlags flags) {
  auto source = quartz::CGEventSourceCreate(quartz::CGEventSourceStateID::combinedSessionState);
  auto down = quartz::CGEventCreateKeyboardEvent(source, key, true);
  auto up = quartz::CGEventCreateKeyboardEvent(source, key, false);
  if (!down || !up) return false;
  quartz::CGEventSetFlags(down, flags);
  quartz::CGEventSetFlags(up, flags);
  quartz::CGEventPostToPid(pid, down);
  quartz::CGEventPostToPid(pid, up);
  return true;
}

}  // namespace

std::string_view rawValue(WriteResult result) {
  switch (result) {
    case WriteResult::direct:
      return "direct";
    case WriteResult::paste:
      return "paste";
    case WriteResult::changed:
      return "changed";
    case WriteResult::wrong:
      return "wrong";
    case WriteResult::failed:
      return "failed";
  }
  return "failed";
}

std::optional<WriteResult> makeWriteResult(std::string_view rawValue) {
  for (auto r : {WriteResult::direct, WriteResult::paste, WriteResult::changed, WriteResult::wrong,
                 WriteResult::failed})
    if (tessaly::rawValue(r) == rawValue) return r;
  return std::nullopt;
}

WriteResult FocusedField::replace(CFRange range, const std::optional<std::u16string>& expected,
                                  const std::u16string& with) {
  repairNote.reset();
  pasteWaitMs.reset();
  selectShift.reset();
  selectNote.reset();
  keptLink = false;

  if (expected) {
    auto current = text();
    if (!current) return WriteResult::changed;
    auto there = substring(*current, range);
    if (!there || *there != *expected) return WriteResult::changed;
  }
  auto before = text();
  std::optional<std::u16string> wanted;
  if (before) wanted = replacing(*before, range, with);

  auto r = write(range, with, before, wanted);
  if (r == WriteResult::failed) return WriteResult::failed;
  auto after = text();
  if (!wanted || !after || (before && *after == *before))
    return r == WriteResult::wrong ? WriteResult::failed : r;

  auto result = r == WriteResult::wrong ? WriteResult::direct : r;
  if (*after == *wanted) return result;
  bool repairable = expected && range.length <= kRepairLimit && units(with) <= kRepairLimit;
  if (!repairable) return result;

  auto delta = units(*after) - units(*wanted);
  auto diff = difference(*after, *wanted);
  // The only difference lies inside the text just written: the application adjusted it (an
  // auto-capitalisation, smart quotes), which is its business.
  if (delta == 0 && diff.range.location >= range.location &&
      range.location + units(with) >= diff.range.location + diff.range.length)
    return result;

  auto r2 = write(diff.range, diff.text, after, wanted);
  auto now = text();
  bool repaired = r2 != WriteResult::failed && now && *now == *wanted;
  repairNote =
      std::string(tessaly::rawValue(r)) + " write " +
      (delta != 0 ? "left " + formatInt(delta) + " units off, " : std::string("landed beside its place, ")) +
      (repaired ? "repaired (" + std::string(tessaly::rawValue(r2)) + ")" : std::string("not repaired"));
  return repaired ? result : WriteResult::failed;
}

WriteResult FocusedField::write(CFRange range, const std::u16string& replacement,
                                const std::optional<std::u16string>& before,
                                const std::optional<std::u16string>& wanted) {
  // Direct write of the selected text, verified by reading the text back.
  if (!markers && selectChecked(range, before) &&
      AXUIElementSetAttributeValue(element, "AXSelectedText", Value(replacement)) == kAXErrorSuccess) {
    auto now = text();
    bool ignored = !now || (before && *now == *before);
    if (!ignored) {
      if (wanted) return *now == *wanted ? WriteResult::direct : WriteResult::wrong;
      auto written = substring(*now, CFRange{range.location, units(replacement)});
      if (written && *written == replacement) return WriteResult::direct;
    }
  }

  // Before falling back: a text that already changed would take the change twice from a paste.
  if (auto now = text()) {
    if (!before || *now != *before) return WriteResult::wrong;
  }

  // Selection and paste, or the Delete key for a removal; a link around the changed words is
  // pasted again as a link so that it survives.
  keptLink = false;
  auto link = linkedEdit(range, replacement, before);
  CFRange target = link ? link->range : range;
  const std::u16string& s = link ? link->text : replacement;
  bool selected;
  if (markers) {
    auto current = selection();
    selected = (current && *current == target) || select(target);
  } else {
    selected = selectChecked(target, before);
  }
  if (!selected) return WriteResult::failed;
  if (s.empty()) return pressDelete();
  if (link) {
    std::u16string html = u"<a href=\"" + escapeHTML(link->url) + u"\">" + escapeHTML(s) + u"</a>";
    keptLink = true;
    return paste(s, html) ? WriteResult::paste : WriteResult::failed;
  }
  return paste(s, std::nullopt) ? WriteResult::paste : WriteResult::failed;
}

bool FocusedField::select(CFRange range) {
  if (!markers) return setRange(element, CFRange{range.location + textOffset(), range.length});
  // A fresh lookup checks the marker cache against the current text before the write.
  if (!marker(range.location, true)) return false;
  auto start = marker(range.location, false);
  if (!start) return false;
  auto end = range.length != 0 ? marker(range.location + range.length, false) : start;
  if (!end) return false;
  auto span = markerRange(*start, *end);
  if (!span) return false;
  return AXUIElementSetAttributeValue(element, "AXSelectedTextMarkerRange", Value(*span)) == kAXErrorSuccess;
}

bool FocusedField::selectChecked(CFRange range, const std::optional<std::u16string>& before) {
  // The words the selection must hold: the range itself, or for a caret the unit before it.
  std::optional<CFRange> probe;
  if (range.length >= 1)
    probe = range;
  else if (range.location > 0)
    probe = CFRange{range.location - 1, 1};
  std::optional<std::u16string> words;
  if (probe && before) words = substring(*before, *probe);
  if (!words || words->empty())
    return setRange(element, CFRange{range.location + textOffset(), range.length});

  double deadline = clock().now() + kSelectDeadline;
  std::int64_t late = 0;
  for (int k = 0; k <= 2 * kMaxShift; ++k) {
    std::int64_t shift = k == 0 ? 0 : (k % 2 ? (k + 1) / 2 : -(k / 2));
    if (clock().now() > deadline) {
      selectNote = "selection check ran out of time";
      return false;
    }
    auto start = probe->location + shift;
    if (start < 0) continue;
    auto settled = selectSettled(CFRange{start, probe->length});
    if (!settled) continue;
    if (!*settled) ++late;
    auto selected = axString(element, "AXSelectedText");
    if (shift == 0 && !selected) {
      // Nothing to check against: take the selection as set.
      if (range.length > 0) return true;
      return setRange(element, CFRange{range.location + textOffset(), 0});
    }
    if (!selected || *selected != *words) continue;
    if (shift != 0) selectShift = shift;
    if (range.length > 0) return true;
    return selectSettled(CFRange{range.location + shift, 0}).has_value();
  }
  selectNote = late > 0 ? "selection read back late " + formatInt(late) + " times, no match within 8"
                        : std::string("no selection within 8 held the words");
  return false;
}

std::optional<bool> FocusedField::selectSettled(CFRange range) {
  CFRange wanted{range.location + textOffset(), range.length};
  if (!setRange(element, wanted)) return std::nullopt;
  double start = clock().now();
  for (;;) {
    if (axRange(element, "AXSelectedTextRange") == wanted) return true;
    if (clock().now() - start >= kSettleTime) return false;
    clock().sleep(kSettleStep);
  }
}

bool FocusedField::waitForChange(const std::optional<std::u16string>& before) {
  pasteWaitMs.reset();
  double start = clock().now();
  double deadline = start + kChangeTime;
  bool done = false;
  for (;;) {
    // A cheap read: the value, or the whole marker text.
    std::optional<std::u16string> now;
    if (markers) {
      auto whole = AXUIElementCopyParameterizedAttributeValue(element, "AXTextMarkerRangeForUIElement",
                                                              Value(element));
      if (whole.succeeded() && whole.value && whole.value->textMarkerRange())
        now = string(*whole.value->textMarkerRange()).value_or(std::u16string());
    } else {
      now = axString(element, "AXValue");
    }
    if (!now ? before.has_value() : (!before || *now != *before)) {
      done = true;
      break;
    }
    clock().sleep(kChangeStep);
    if (!(clock().now() < deadline)) break;
  }
  if (!done && text() == before) return false;
  pasteWaitMs = static_cast<std::int64_t>(std::trunc((clock().now() - start) * 1000));
  return true;
}

bool FocusedField::paste(const std::u16string& text, const std::optional<std::u16string>& html) {
  auto board = Pasteboard::general();
  using SavedItem = std::vector<std::pair<PasteboardType, PasteboardData>>;
  std::vector<SavedItem> saved;
  for (auto& item : board->pasteboardItems()) {
    SavedItem entries;
    for (auto& type : item->types())
      if (auto data = item->dataForType(type)) entries.emplace_back(type, std::move(*data));
    saved.push_back(std::move(entries));
  }

  board->clearContents();
  if (html) board->setData(portableHTML(*html), platform::appkit::NSPasteboardTypeHTML);
  board->setString(text, platform::appkit::NSPasteboardTypeString);
  auto count = board->changeCount();

  auto before = this->text();
  bool triggered = pressPasteMenuItem() || postCommandV();
  bool changed = triggered && waitForChange(before);

  // The user's pasteboard comes back, unless the user copied something meanwhile.
  platform::foundation::mainAsyncAfter(kRestoreDelay, [board, count, saved = std::move(saved)] {
    if (board->changeCount() != count) return;
    board->clearContents();
    std::vector<std::shared_ptr<PasteboardItem>> items;
    for (auto& entries : saved) {
      auto item = std::make_shared<PasteboardItem>();
      for (auto& [type, data] : entries) item->setData(data, type);
      items.push_back(std::move(item));
    }
    board->writeObjects(std::move(items));
  });
  return changed;
}

bool FocusedField::pressPasteMenuItem() {
  auto bar = axElement(app, "AXMenuBar");
  if (!bar) return false;
  for (auto& barItem : axChildren(*bar))
    for (auto& menu : axChildren(barItem))
      for (auto& item : axChildren(menu)) {
        if (axString(item, "AXMenuItemCmdChar") != u"V") continue;
        auto modifiers = AXUIElementCopyAttributeValue(item, "AXMenuItemCmdModifiers");
        // 0: Command alone (Paste and Match Style carries Option and Shift too).
        if (!modifiers.succeeded() || !modifiers.value || modifiers.value->integer() != 0) continue;
        auto enabled = AXUIElementCopyAttributeValue(item, "AXEnabled");
        if (enabled.succeeded() && enabled.value && enabled.value->boolean() == false) continue;
        return AXUIElementPerformAction(item, "AXPress") == kAXErrorSuccess;
      }
  return false;
}

bool FocusedField::postCommandV() {
  return postKey(pid, quartz::kVK_ANSI_V, quartz::kCGEventFlagMaskCommand);
}

WriteResult FocusedField::pressDelete() {
  auto before = text();
  if (!postKey(pid, quartz::kVK_Delete, 0)) return WriteResult::failed;
  return waitForChange(before) ? WriteResult::paste : WriteResult::failed;
}

}  // namespace tessaly
