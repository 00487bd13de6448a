// FocusedField: writing a replacement into another application's field. The application may
// ignore an Accessibility write, apply it somewhere else, change the text on its own or take
// keyboard input only, so every write is verified against the text it should give, falls back
// to a selection and a paste (or the Delete key), and a write that landed beside its place gets
// one repair.
#include <algorithm>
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
// A paste not seen within the wait is looked for this often, and at most this long after it
// was posted; an application that holds a posted paste longer than that is taken as never
// going to deliver it.
constexpr double kLookInterval = 0.25;
constexpr double kLookMax = 4;
constexpr double kLandingBound = 30;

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

// A cheap read of the whole text: the value, or the string of the whole marker range (a failed
// string read counts as the empty text).
std::optional<std::u16string> readText(const AXUIElement& element, bool markers) {
  if (!markers) return axString(element, "AXValue");
  auto whole =
      AXUIElementCopyParameterizedAttributeValue(element, "AXTextMarkerRangeForUIElement", Value(element));
  if (!whole.succeeded() || !whole.value || !whole.value->textMarkerRange()) return std::nullopt;
  auto r = AXUIElementCopyParameterizedAttributeValue(element, "AXStringForTextMarkerRange",
                                                      Value(*whole.value->textMarkerRange()));
  if (!r.succeeded() || !r.value || !r.value->string()) return std::u16string();
  return *r.value->string();
}

using SavedItem = std::vector<std::pair<PasteboardType, PasteboardData>>;

std::vector<SavedItem> savedItems(const Pasteboard& board) {
  std::vector<SavedItem> saved;
  for (auto& item : board.pasteboardItems()) {
    SavedItem entries;
    for (auto& type : item->types())
      if (auto data = item->dataForType(type)) entries.emplace_back(type, std::move(*data));
    saved.push_back(std::move(entries));
  }
  return saved;
}

// The one restore of the user's pasteboard that may be pending in the process. Pastes that
// follow one another while our content is on the pasteboard share it: the items saved by the
// first are the user's, and the restore waits for the last.
struct PendingRestore {
  // A paste posted to an application that had not taken it when the wait ended.
  struct Unseen {
    AXUIElement element;
    bool markers = false;
    std::optional<std::u16string> before;
    double giveUpAt = 0;
  };
  std::shared_ptr<Pasteboard> board;
  std::weak_ptr<platform::foundation::Clock> clock;
  std::vector<SavedItem> saved;
  // The change count while our own content is on the pasteboard.
  std::int64_t ours = -1;
  double restoreAt = 0;
  std::vector<Unseen> unseen;
  std::shared_ptr<platform::foundation::WorkItem> next;
  // Between looks at an application that does not answer, the wait grows.
  double lookInterval = 0;
  // A paste is being made and waited for.
  bool pasting = false;
};

std::optional<PendingRestore>& pendingRestore() {
  static std::optional<PendingRestore> pending;
  return pending;
}

void restoreStep();

void scheduleRestore(double delay) {
  auto& pending = pendingRestore();
  if (!pending) return;
  if (pending->next) pending->next->cancel();
  pending->next = platform::foundation::mainAsyncAfter(delay, restoreStep);
}

void restoreStep() {
  auto& pending = pendingRestore();
  if (!pending || pending->clock.lock() != platform::foundation::currentClock()) return;
  if (pending->pasting) return scheduleRestore(kLookInterval);
  auto& board = *pending->board;
  // Something else owns the pasteboard now (the user copied): it stays, and nothing is owed.
  if (board.changeCount() != pending->ours) {
    pending.reset();
    return;
  }
  double now = clock().now();
  bool unanswered = false;
  std::erase_if(pending->unseen, [&](const PendingRestore::Unseen& paste) {
    auto current = readText(paste.element, paste.markers);
    if (!current && paste.before) unanswered = true;
    bool landed = current ? (!paste.before || *current != *paste.before) : false;
    if (landed) pending->restoreAt = std::max(pending->restoreAt, now + kRestoreDelay);
    return landed || now >= paste.giveUpAt;
  });
  if (!pending->unseen.empty()) {
    pending->lookInterval =
        unanswered ? std::min(std::max(pending->lookInterval * 2, kLookInterval), kLookMax) : kLookInterval;
    return scheduleRestore(pending->lookInterval);
  }
  if (now < pending->restoreAt) return scheduleRestore(pending->restoreAt - now);

  board.clearContents();
  std::vector<std::shared_ptr<PasteboardItem>> items;
  for (auto& entries : pending->saved) {
    auto item = std::make_shared<PasteboardItem>();
    for (auto& [type, data] : entries) item->setData(data, type);
    items.push_back(std::move(item));
  }
  board.writeObjects(std::move(items));
  pending.reset();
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
  return replace(range, expected, with, Surroundings{});
}

WriteResult FocusedField::replace(CFRange range, const std::optional<std::u16string>& expected,
                                  const std::u16string& with, const Surroundings& around) {
  repairNote.reset();
  pasteWaitMs.reset();
  selectShift.reset();
  selectNote.reset();
  keptLink = false;
  if (secure) return WriteResult::failed;

  // One read: what is checked is what the write is planned from.
  auto before = text();
  bool checks = expected || !around.before.empty() || !around.after.empty() || around.whole;
  if (checks && !before) return WriteResult::changed;
  if (before) {
    // A range outside the text does not describe it: nothing is written.
    auto there = substring(*before, range);
    if (!there) return WriteResult::changed;
    if (expected && *there != *expected) return WriteResult::changed;
    // The words around the range must still be those the fix was made for, or an insertion
    // or a fix applied twice would land again in a text that already moved.
    if (!around.before.empty() && (range.location < units(around.before) ||
                                   substring(*before, CFRange{range.location - units(around.before),
                                                              units(around.before)}) != around.before))
      return WriteResult::changed;
    if (!around.after.empty() &&
        substring(*before, CFRange{range.location + range.length, units(around.after)}) != around.after)
      return WriteResult::changed;
    if (around.whole && *before != *around.whole) return WriteResult::changed;
  } else if (range.location < 0 || range.length < 0) {
    return WriteResult::changed;
  }
  // Nothing to remove and nothing to put in: the field already holds what is wanted.
  if (range.length == 0 && with.empty()) return WriteResult::direct;

  std::optional<std::u16string> wanted;
  if (before) wanted = replacing(*before, range, with);

  auto r = write(range, with, before, wanted);
  if (r == WriteResult::failed || r == WriteResult::changed) return r;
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
  // Direct write of the selected text, verified by reading the text back. An application may
  // apply the write and still answer with an error, so a change seen after an attempt may be
  // ours.
  bool attempted = false;
  if (!markers && selectChecked(range, before) && (attempted = true) &&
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
  // Without an attempt of ours the change is someone else's: the plan no longer fits the text,
  // and neither a paste nor a repair may run over it.
  if (auto now = text()) {
    if (!before) return WriteResult::wrong;
    if (*now != *before) return attempted ? WriteResult::wrong : WriteResult::changed;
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
  if (secure) return false;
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
    auto now = readText(element, markers);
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
  if (secure) return false;
  auto board = Pasteboard::general();
  auto& pending = pendingRestore();
  // While our own content is still on the pasteboard, what it held before that is the user's;
  // saving again would take one of our own pastes for the user's content.
  if (!pending || pending->board != board || pending->clock.lock() != platform::foundation::currentClock() ||
      board->changeCount() != pending->ours) {
    if (pending && pending->next) pending->next->cancel();
    pending.emplace();
    pending->board = board;
    pending->clock = platform::foundation::currentClock();
    pending->saved = savedItems(*board);
  }

  // No restore may run while this paste is out.
  if (pending->next) pending->next->cancel();
  pending->pasting = true;
  board->clearContents();
  if (html) board->setData(portableHTML(*html), platform::appkit::NSPasteboardTypeHTML);
  board->setString(text, platform::appkit::NSPasteboardTypeString);
  pending->ours = board->changeCount();

  auto before = readText(element, markers);
  bool triggered = pressPasteMenuItem() || postCommandV();
  bool changed = triggered && waitForChange(before);

  if (!pending) return changed;
  pending->pasting = false;
  double now = clock().now();
  pending->restoreAt = std::max(pending->restoreAt, now + kRestoreDelay);
  // A paste that was posted but not seen may still land: until it does, or can no longer, the
  // user's content stays off the pasteboard, or the application would paste it into the field.
  if (triggered && !changed) pending->unseen.push_back({element, markers, before, now + kLandingBound});
  scheduleRestore(0);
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
