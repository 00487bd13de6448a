// FocusedField: writing a replacement into another application's field. The application may
// ignore an Accessibility write, apply it somewhere else, change the text on its own or take
// keyboard input only, so every write is verified against the text it should give, falls back
// to a selection and a paste (or the Delete key), and a write that landed beside its place gets
// one repair.
#include <algorithm>
#include <cmath>
#include <functional>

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
using platform::appkit::PasteboardItem;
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
// How long saving the user's pasteboard may take before the paste is given up.
constexpr double kSaveTime = 2;
// Saving the primary selection (what a middle click pastes) before a write selects text, which
// the application then takes as its primary selection; and when it is given back.
constexpr double kPrimarySaveTime = 0.5;
constexpr double kPrimaryDelay = 0.3;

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

// Whether `now` is `before` with `pasted` put over one stretch of it: our own text where the
// paste went, and nothing else changed. Without `before` only our text can be looked for.
bool showsPaste(const std::optional<std::u16string>& before, const std::u16string& now,
                const std::u16string& pasted) {
  if (!before) return now.find(pasted) != std::u16string::npos;
  if (now.size() < pasted.size()) return false;
  const std::size_t kept = now.size() - pasted.size();
  if (kept > before->size()) return false;
  std::size_t prefix = 0;
  while (prefix < kept && (*before)[prefix] == now[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < kept && (*before)[before->size() - 1 - suffix] == now[now.size() - 1 - suffix]) ++suffix;
  // The pasted text starts at p, after p units of before and before the last kept - p.
  for (std::size_t p = kept > suffix ? kept - suffix : 0; p <= std::min(prefix, kept); ++p)
    if (now.compare(p, pasted.size(), pasted) == 0) return true;
  return false;
}

// The application still has this element focused, so a key or its Paste item reaches it and
// not another field that took the keyboard meanwhile.
bool stillFocused(const AXUIElement& element) {
  auto focused = AXUIElementCopyAttributeValue(element, "AXFocused");
  return focused.succeeded() && focused.value && focused.value->boolean() == true;
}

using SavedItems = std::vector<std::shared_ptr<PasteboardItem>>;

// A paste posted to an application that had not shown it when the wait ended: it may still
// land, with whatever the pasteboard holds then, over whatever is selected then.
struct Unseen {
  AXUIElement element;
  std::int32_t pid = 0;
  bool markers = false;
  std::optional<std::u16string> before;
  std::u16string text;
  double giveUpAt = 0;
};

// The restore of the user's pasteboard that may be pending in the process, and the pastes of
// ours still out. Pastes that follow one another while our content is on the pasteboard share
// the restore: the items saved by the first are the user's, and the restore waits for the last.
struct PendingRestore {
  std::shared_ptr<Pasteboard> board;
  SavedItems saved;
  // The change count while our own content is on the pasteboard.
  std::int64_t ours = -1;
  double restoreAt = 0;
};

struct Pastes {
  std::weak_ptr<platform::foundation::Clock> clock;
  std::optional<PendingRestore> restore;
  std::vector<Unseen> unseen;
  std::shared_ptr<platform::foundation::WorkItem> next;
  // Between looks at an application that does not answer, the wait grows.
  double lookInterval = 0;
  // A paste is being made and waited for.
  bool pasting = false;
};

// The state of the clock in use; a new clock (a test's) starts afresh.
Pastes& pastes() {
  static Pastes state;
  auto clock = platform::foundation::currentClock();
  if (state.clock.lock() != clock) {
    if (state.next) state.next->cancel();
    state = Pastes{};
    state.clock = clock;
  }
  return state;
}

bool pasteOut(std::optional<std::int32_t> to = std::nullopt) {
  auto& state = pastes();
  return std::any_of(state.unseen.begin(), state.unseen.end(),
                     [&](const Unseen& u) { return !to || u.pid == *to; });
}

void restoreStep();

void scheduleRestore(double delay) {
  auto& state = pastes();
  if (state.next) state.next->cancel();
  state.next = platform::foundation::mainAsyncAfter(delay, restoreStep);
}

void restoreStep() {
  auto& state = pastes();
  state.next.reset();
  if (state.pasting) return scheduleRestore(kLookInterval);
  double now = clock().now();
  bool unanswered = false;
  // A paste counts as landed only when our own text shows where it went; an unreadable text
  // or a change of someone else's says nothing of it.
  std::erase_if(state.unseen, [&](const Unseen& paste) {
    auto current = readText(paste.element, paste.markers);
    if (!current) unanswered = true;
    bool landed = current && showsPaste(paste.before, *current, paste.text);
    if (landed && state.restore)
      state.restore->restoreAt = std::max(state.restore->restoreAt, now + kRestoreDelay);
    return landed || now >= paste.giveUpAt;
  });
  // Something else owns the pasteboard now (the user copied): it stays, and nothing is owed.
  if (state.restore && state.restore->board->changeCount() != state.restore->ours) state.restore.reset();
  if (!state.unseen.empty()) {
    state.lookInterval =
        unanswered ? std::min(std::max(state.lookInterval * 2, kLookInterval), kLookMax) : kLookInterval;
    return scheduleRestore(state.lookInterval);
  }
  if (!state.restore) return;
  if (now < state.restore->restoreAt) return scheduleRestore(state.restore->restoreAt - now);
  auto restore = std::move(*state.restore);
  state.restore.reset();
  restore.board->restoreItems(std::move(restore.saved));
}

// The user's primary selection, saved before the first of writes in a row and given back after
// the last, when an application took it meanwhile (as selecting the words to write does).
struct PrimaryRestore {
  std::weak_ptr<platform::foundation::Clock> clock;
  std::shared_ptr<Pasteboard> board;
  SavedItems saved;
  std::int64_t count = 0;
  std::shared_ptr<platform::foundation::WorkItem> next;
};

std::optional<PrimaryRestore>& primaryRestore() {
  static std::optional<PrimaryRestore> pending;
  if (pending && pending->clock.lock() != platform::foundation::currentClock()) {
    if (pending->next) pending->next->cancel();
    pending.reset();
  }
  return pending;
}

void givePrimaryBack() {
  auto& pending = primaryRestore();
  if (!pending) return;
  auto restore = std::move(*pending);
  pending.reset();
  if (restore.next) restore.next->cancel();
  if (restore.board->changeCount() != restore.count) restore.board->restoreItems(std::move(restore.saved));
}

// Before a write: what the primary selection holds is the user's, unless a restore is already
// owed (then it may hold our own selection of words). Content that cannot be read in time is
// not saved; a write does not wait on it.
void savePrimary() {
  auto& pending = primaryRestore();
  auto board = Pasteboard::primary();
  if (pending && pending->board == board) {
    if (pending->next) pending->next->cancel();
    return;
  }
  auto count = board->changeCount();
  auto saved = board->savedItems(kPrimarySaveTime);
  if (!saved || saved->empty()) return;
  pending = PrimaryRestore{platform::foundation::currentClock(), board, std::move(*saved), count, nullptr};
}

void schedulePrimaryRestore() {
  auto& pending = primaryRestore();
  if (!pending) return;
  if (pending->next) pending->next->cancel();
  pending->next = platform::foundation::mainAsyncAfter(kPrimaryDelay, givePrimaryBack);
}

}  // namespace

void FocusedField::givePasteboardBack() {
  givePrimaryBack();
  auto& state = pastes();
  // A paste still out could land with the user's content: it stays off the pasteboard.
  if (!state.unseen.empty() || !state.restore) return;
  if (state.next) state.next->cancel();
  state.next.reset();
  auto restore = std::move(*state.restore);
  state.restore.reset();
  if (restore.board->changeCount() == restore.ours) restore.board->restoreItems(std::move(restore.saved));
}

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
  // A paste of ours still out to this application lands over whatever is selected when it
  // does: no selection of ours may move under it, so nothing is written meanwhile.
  if (pasteOut(pid)) return WriteResult::failed;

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

  // Selecting the words to write makes them the application's primary selection; the user's
  // comes back after the write.
  savePrimary();
  struct GiveBack {
    ~GiveBack() { schedulePrimaryRestore(); }
  } giveBack;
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
  // A paste of ours still out would land over the new selection.
  if (secure || pasteOut(pid)) return false;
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

namespace {

// Waits until `done` holds for the field's text (read cheaply), at most kChangeTime; an
// unreadable text never counts. Gives the milliseconds it took.
std::optional<std::int64_t> waitUntil(FocusedField& field,
                                      const std::function<bool(const std::u16string&)>& done) {
  double start = clock().now();
  double deadline = start + kChangeTime;
  for (;;) {
    auto now = readText(field.element, field.markers);
    if (now && done(*now)) break;
    clock().sleep(kChangeStep);
    if (!(clock().now() < deadline)) {
      auto last = field.text();
      if (!last || !done(*last)) return std::nullopt;
      break;
    }
  }
  return static_cast<std::int64_t>(std::trunc((clock().now() - start) * 1000));
}

}  // namespace

bool FocusedField::waitForChange(const std::optional<std::u16string>& before) {
  pasteWaitMs = waitUntil(*this, [&](const std::u16string& now) { return !before || now != *before; });
  return pasteWaitMs.has_value();
}

bool FocusedField::paste(const std::u16string& text, const std::optional<std::u16string>& html) {
  if (secure) return false;
  auto board = Pasteboard::general();
  auto& state = pastes();
  // A paste of ours still out may land at any moment with whatever is on the pasteboard then:
  // nothing else of ours goes there until it has.
  if (pasteOut()) return false;
  if (!stillFocused(element)) return false;
  // While our own content is still on the pasteboard, what it held before that is the user's;
  // saving again would take one of our own pastes for the user's content.
  if (!state.restore || state.restore->board != board || board->changeCount() != state.restore->ours) {
    // What cannot be saved whole is not replaced: no paste rather than a lost clipboard.
    auto saved = board->savedItems(kSaveTime);
    if (!saved) return false;
    state.restore.emplace();
    state.restore->board = board;
    state.restore->saved = std::move(*saved);
  }

  // No restore may run while this paste is out.
  if (state.next) state.next->cancel();
  state.pasting = true;
  board->clearContents();
  if (html) board->setData(portableHTML(*html), platform::appkit::NSPasteboardTypeHTML);
  board->setString(text, platform::appkit::NSPasteboardTypeString);
  state.restore->ours = board->changeCount();

  auto before = readText(element, markers);
  // The field may have lost the keyboard while the pasteboard was being prepared.
  bool triggered = stillFocused(element) && (pressPasteMenuItem() || postCommandV());
  pasteWaitMs.reset();
  if (triggered)
    pasteWaitMs = waitUntil(*this, [&](const std::u16string& now) { return showsPaste(before, now, text); });
  bool landed = pasteWaitMs.has_value();

  auto& after = pastes();
  after.pasting = false;
  double now = clock().now();
  if (after.restore) after.restore->restoreAt = std::max(after.restore->restoreAt, now + kRestoreDelay);
  // A paste that was posted but not seen may still land: until it does, or can no longer, the
  // user's content stays off the pasteboard, or the application would paste it into the field.
  if (triggered && !landed)
    after.unseen.push_back({element, pid, markers, before, text, now + kLandingBound});
  scheduleRestore(0);
  return landed;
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
  if (!stillFocused(element) || !postKey(pid, quartz::kVK_Delete, 0)) return WriteResult::failed;
  return waitForChange(before) ? WriteResult::paste : WriteResult::failed;
}

}  // namespace tessaly
