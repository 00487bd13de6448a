// Acting on the checker's suggestions: finding one by id, dismissing it, writing one fix, and
// writing every fix of a badge at once. Each write goes to the write statistics and the log;
// a successful one is told to the sentence store so its state follows the edit before the next
// check.
#include <algorithm>
#include <map>
#include <utility>

#include "core/ErrorReports.h"
#include "every-app/TextRanges.h"
#include "overlays/EveryAppChecker.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace pf = platform::foundation;

namespace {

bool written(WriteResult result) { return result == WriteResult::direct || result == WriteResult::paste; }

// The counts as a dictionary literal: ["direct": 2, "failed": 1], or [:] when empty.
std::string countsText(const std::map<std::string, std::int64_t>& counts) {
  if (counts.empty()) return "[:]";
  std::string out = "[";
  bool first = true;
  for (const auto& [name, count] : counts) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + name + "\": " + pf::formatInt(count);
  }
  return out + "]";
}

// Where an offset of the text before the fixes lies after them: moved by the length change of
// every fix before it; one inside a fixed stretch goes to the end of its replacement.
std::int64_t moved(std::int64_t at, const std::vector<Suggestion>& fixed) {
  std::int64_t out = at;
  for (const Suggestion& s : fixed) {
    const std::int64_t end = s.range.location + s.range.length;
    const auto length = static_cast<std::int64_t>(s.replacement.size());
    if (end <= at)
      out += length - s.range.length;
    else if (s.range.location < at)
      out += s.range.location + length - at;
  }
  return out;
}

// A range of the text before the fixes, where it lies after them.
CFRange movedRange(CFRange range, const std::vector<Suggestion>& fixed) {
  const std::int64_t start = moved(range.location, fixed);
  return CFRange{start, std::max<std::int64_t>(0, moved(range.location + range.length, fixed) - start)};
}

// Writing selects what it writes and leaves the caret after it; the person's caret and
// selection go back where they had them, moved by the fixes written before them. Gives where
// they are now.
std::optional<CFRange> putBackSelection(FocusedField& target, std::optional<CFRange> had,
                                        const std::vector<Suggestion>& fixed) {
  if (!had || fixed.empty()) return had;
  // Set without a look first: after a write the caret is hardly ever where the person had it,
  // and reading it costs nearly as much as setting it.
  const CFRange wanted = movedRange(*had, fixed);
  target.select(wanted);
  return wanted;
}

}  // namespace

std::optional<std::u16string> EveryAppChecker::checkedText(const std::shared_ptr<FocusedField>& of) const {
  if (field && of == field) return text;
  for (const Page& page : otherPages)
    if (page.field == of) return page.text;
  return std::nullopt;
}

std::optional<EveryAppChecker::Found> EveryAppChecker::suggestion(const std::string& id) {
  if (field)
    for (const Suggestion& s : suggestions)
      if (s.id == id) return Found{s, field};
  for (const Page& page : otherPages)
    for (const Suggestion& s : page.suggestions)
      if (s.id == id) return Found{s, page.field};
  return std::nullopt;
}

void EveryAppChecker::dismiss(const std::string& id) {
  outcome({id}, "dismissed");
  store->invoke("dismiss", {id});
  rebuild();
}

std::optional<WriteResult> EveryAppChecker::apply(const std::string& id) {
  auto found = suggestion(id);
  if (!found || !found->field) return std::nullopt;
  FocusedField& target = *found->field;
  const Suggestion& fix = found->suggestion;

  // The fix was made for the text around it; when that text moved (typing, or this very fix
  // written already) the range no longer means what it meant.
  FocusedField::Surroundings around{fix.before, fix.after, std::nullopt};
  if (fix.before.empty() && fix.after.empty()) around.whole = checkedText(found->field);
  const auto had = target.selection();
  WriteResult result = fields->replace(target, fix.range, fix.original, fix.replacement, around);
  if (written(result)) putBackSelection(target, had, {fix});
  reportWriteResults("fix", {{std::string(rawValue(result)), 1}}, target.bundleID, log);

  std::string line = "[every-app] applied a fix in " + target.bundleID + ": " + std::string(rawValue(result));
  if (target.repairNote) line += " (" + *target.repairNote + ")";
  if (target.pasteWaitMs) line += ", paste landed after " + pf::formatInt(*target.pasteWaitMs) + " ms";
  if (target.selectShift) line += ", selection off by " + pf::formatInt(*target.selectShift);
  if (target.selectNote) line += ", " + *target.selectNote;
  if (target.keptLink) line += ", as a link";
  say(line);

  const bool focused = field && found->field == field;
  if (written(result)) {
    outcome({id}, "fixed_card");
    // The focused field's store text follows the edit at once; another page, cell or comment
    // is simply read again.
    if (focused)
      carryOver({fix});
    else
      refreshPages(true);
  }
  // The field is followed again at once, so the list loses what was fixed and the other ranges
  // move before anything else can be applied.
  if (focused && (written(result) || result == WriteResult::changed))
    fieldChanged(field);
  else if (!focused && result == WriteResult::changed)
    refreshPages(true);
  return result;
}

void EveryAppChecker::carryOver(const std::vector<Suggestion>& fixed) {
  pf::Array moves;
  for (const Suggestion& s : fixed)
    moves.push_back(pf::Object{{"id", s.id},
                               {"start", s.range.location},
                               {"length", s.range.length},
                               {"replacement", pf::fromUTF16(s.replacement)}});
  store->invoke("carryOver", {std::move(moves)});
}

// One fix-all: its targets in order, and the state of the target being written.
struct EveryAppChecker::FixAllRun {
  struct Target {
    std::shared_ptr<FocusedField> field;
    std::vector<Suggestion> suggestions;
  };
  std::vector<Target> targets;
  std::size_t target = 0;
  bool otherField = false;
  std::vector<FieldRanges> results;
  FixAllDone done;
  // A follow of the held field asked for while the run was out: made once, at its end.
  std::shared_ptr<FocusedField> follow;
  // The run follows the field itself (its follow is not put off); the person left the field.
  bool following = false;
  bool left = false;

  // The target being written; started afresh for each target.
  struct Writing {
    std::shared_ptr<FocusedField> field;
    bool focused = false;
    // Its fixes from the end of the text backwards, ranges as in `base`; the next to write.
    std::vector<Suggestion> order;
    std::vector<bool> dropped;
    std::size_t next = 0;
    std::vector<std::size_t> written;
    std::map<std::string, std::int64_t> counts;
    std::optional<std::string> lastNote;
    // Where the written replacements lie in the text as it is now, one per written fix; none
    // once someone else's edit ran over it.
    std::vector<std::optional<CFRange>> placed;
    // How many of the written fixes came before anyone else changed the text: only those can be
    // carried over, since the store knows the text they were made for.
    std::size_t carried = 0;
    bool othersEdited = false;
    // The text the remaining ranges describe, and the text before our last write (an application
    // that takes a write only later, or ignores it, still holds that one).
    std::optional<std::u16string> base;
    std::optional<std::u16string> unwritten;
    // The person's caret and selection in the text as it is now.
    std::optional<CFRange> had;
    // Its writes are over and told (statistics, log, store); what is left (the follow of the
    // focused field) takes a turn of its own.
    bool told = false;
  };
  Writing current;
};

void EveryAppChecker::applyAll(std::optional<std::int64_t> group, FixAllDone done) {
  if (fixAll_) {
    if (done) done({});
    return;
  }
  auto run = std::make_shared<FixAllRun>();
  const std::vector<std::int64_t>* parts = nullptr;
  if (!group) {
    if (field && !suggestions.empty()) run->targets.push_back({field, suggestions});
    parts = &focusedParts;
  } else if (*group >= 0 && *group < static_cast<std::int64_t>(badgeGroups.size())) {
    parts = &badgeGroups[static_cast<std::size_t>(*group)];
  }
  if (parts)
    for (std::int64_t index : *parts) {
      if (index < 0 || index >= static_cast<std::int64_t>(otherPages.size())) continue;
      const Page& page = otherPages[static_cast<std::size_t>(index)];
      if (!page.suggestions.empty()) run->targets.push_back({page.field, page.suggestions});
    }
  if (run->targets.empty()) {
    if (done) done({});
    return;
  }
  // The lists may be rebuilt underneath while the run is out; the targets are copies.
  run->otherField = !field;
  run->done = std::move(done);
  fixAll_ = run;
  startTarget(*run);
  scheduleFixAllStep();
}

void EveryAppChecker::startTarget(FixAllRun& run) {
  const auto& target = run.targets[run.target];
  auto& writing = run.current;
  writing = {};
  writing.field = target.field;
  writing.focused = field && target.field == field;
  if (!writing.focused) run.otherField = true;
  // From the end of the text backwards: each write leaves the ranges before it where they were.
  writing.order = target.suggestions;
  std::stable_sort(writing.order.begin(), writing.order.end(), [](const Suggestion& a, const Suggestion& b) {
    return a.range.location > b.range.location;
  });
  writing.dropped.assign(writing.order.size(), false);
  writing.base = checkedText(writing.field);
  writing.had = writing.field->selection();
}

void EveryAppChecker::scheduleFixAllStep() {
  std::weak_ptr<EveryAppChecker> weak = weak_from_this();
  // Each write waits for what else is ready (the person's input, other programs' requests, the
  // drawing of the marks), so fixing a long document holds none of them up more than one write.
  pf::mainAsyncBehind([weak] {
    if (auto self = weak.lock()) self->fixAllStep();
  });
}

namespace {

// Someone else's edit between two writes, from the text the ranges describe to the text now:
// a range before the edited stretch stays, one after it moves by the length change, and one
// that meets it no longer describes anything (none).
// An insertion of nothing where the edit begins could belong on either side of it.
std::optional<CFRange> across(CFRange range, const TextDifference& edit, std::int64_t delta) {
  if (range.length == 0 && range.location == edit.range.location) return std::nullopt;
  if (range.location + range.length <= edit.range.location) return range;
  if (range.location >= edit.range.location + edit.range.length)
    return CFRange{range.location + delta, range.length};
  return std::nullopt;
}

}  // namespace

void EveryAppChecker::fixAllStep() {
  auto keep = fixAll_;
  if (!keep) return;
  FixAllRun& run = *keep;
  auto& writing = run.current;
  if (writing.told) return finishTarget(run);

  FocusedField& target = *writing.field;

  // The text as it is before this write: an edit that was not ours moves the remaining ranges
  // (or takes them out), and the person's caret is theirs wherever their edit left it.
  if (auto now = target.text()) {
    bool ours = !writing.base || *now == *writing.base || (writing.unwritten && *now == *writing.unwritten);
    if (!ours) {
      const TextDifference edit = difference(*writing.base, *now);
      const auto delta =
          static_cast<std::int64_t>(now->size()) - static_cast<std::int64_t>(writing.base->size());
      if (!writing.othersEdited) writing.carried = writing.written.size();
      writing.othersEdited = true;
      for (std::size_t i = writing.next; i < writing.order.size(); ++i) {
        if (auto moved = across(writing.order[i].range, edit, delta))
          writing.order[i].range = *moved;
        else
          writing.dropped[i] = true;  // its words are no longer those it was made for
      }
      for (auto& place : writing.placed)
        if (place) place = across(*place, edit, delta);
    }
    writing.base = std::move(*now);
  } else {
    writing.base.reset();
  }
  writing.unwritten.reset();
  // Where the last write put the caret back, unless the person moved it since (by typing or a
  // click): theirs is the one to keep.
  if (auto now = target.selection()) writing.had = now;

  // The fixes an edit took out are counted as changed without a write; the next one is written.
  while (writing.next < writing.order.size() && writing.dropped[writing.next]) {
    writing.counts[std::string(rawValue(WriteResult::changed))] += 1;
    ++writing.next;
  }
  if (writing.next >= writing.order.size()) return finishTarget(run);

  const std::size_t i = writing.next++;
  const Suggestion& fix = writing.order[i];
  // The fixes written before this one lie after it: the text after it is compared only up to
  // the first of them.
  FocusedField::Surroundings around{fix.before, fix.after, std::nullopt};
  const std::int64_t end = fix.range.location + fix.range.length;
  for (std::size_t k = 0; k < i; ++k)
    if (writing.order[k].range.location >= end)
      around.after.resize(std::min<std::size_t>(
          around.after.size(), static_cast<std::size_t>(writing.order[k].range.location - end)));
  WriteResult result = fields->replace(target, fix.range, fix.original, fix.replacement, around);
  writing.counts[std::string(rawValue(result))] += 1;
  if (target.repairNote) {
    writing.counts["uneven write"] += 1;
    writing.lastNote = target.repairNote;
  }
  if (written(result)) {
    writing.written.push_back(i);
    const auto delta = static_cast<std::int64_t>(fix.replacement.size()) - fix.range.length;
    for (auto& place : writing.placed)
      if (place && place->location > fix.range.location) place->location += delta;
    writing.placed.push_back(CFRange{fix.range.location, static_cast<std::int64_t>(fix.replacement.size())});
    if (writing.base) {
      writing.unwritten = writing.base;
      writing.base = replacing(*writing.base, fix.range, fix.replacement);
    }
    // Writing selected the words and left the caret after them: until the next write the
    // caret is where the person had it, so what they type meanwhile lands there.
    writing.had = putBackSelection(target, writing.had, {fix});
  } else if (result == WriteResult::wrong) {
    // Changed, but not as planned: the next step takes the text as it finds it.
    writing.base.reset();
  }
  if (result == WriteResult::failed) {
    // The field stopped taking writes; what is left would fail the same way.
    writing.counts["stopped"] = static_cast<std::int64_t>(writing.order.size() - writing.next);
    writing.next = writing.order.size();
    return finishTarget(run);
  }
  // The end of the target (the store told, the field followed) takes a turn of its own.
  scheduleFixAllStep();
}

void EveryAppChecker::finishTarget(FixAllRun& run) {
  auto& writing = run.current;
  auto keep = fixAll_;
  FocusedField& target = *writing.field;
  auto next = [&] {
    if (!run.left && ++run.target < run.targets.size() && fixAll_ == keep) {
      startTarget(run);
      return scheduleFixAllStep();
    }
    finishFixAll();
  };

  if (writing.told) {
    // The turn after the store was told: the field is followed once for all its fixes (its new
    // text, its lists and their marks), unless the person has left it meanwhile.
    if (!run.left && field == writing.field) {
      auto follow = run.follow ? run.follow : field;
      run.follow.reset();
      run.following = true;
      fieldChanged(follow);
      run.following = false;
    }
    return next();
  }
  writing.told = true;

  std::vector<Suggestion> fixed;
  for (std::size_t i : writing.written) fixed.push_back(writing.order[i]);
  reportWriteResults("fix_all", writing.counts, target.bundleID, log);
  std::vector<std::string> ids;
  for (const Suggestion& s : fixed) ids.push_back(s.id);
  outcome(ids, "fixed_all");

  std::string line = "[every-app] fixed all in " + target.bundleID +
                     (writing.focused ? "" : " (another page, cell or comment)") + ": " +
                     countsText(writing.counts);
  if (target.selectShift) line += ", last selection off by " + pf::formatInt(*target.selectShift);
  if (target.selectNote) line += ", " + *target.selectNote;
  if (writing.lastNote) line += ", last uneven: " + *writing.lastNote;
  say(line);

  // Where the replacements lie; nothing to show in a document the person has left.
  FieldRanges out{writing.field, {}};
  if (!run.left)
    for (const auto& place : writing.placed)
      if (place) out.ranges.push_back(*place);
  run.results.push_back(std::move(out));

  if (writing.focused && !run.left && field == writing.field) {
    // The store knows the text the fixes were made for: only those written before anyone else
    // changed it carry over; what the others wrote is checked again from the new text.
    if (writing.othersEdited) fixed.resize(writing.carried);
    carryOver(fixed);
    // Following the field (its new text into the store, a request, the lists and the overlays
    // rebuilt) costs as much again as telling the store of a long document's fixes: it takes
    // the next turn.
    return scheduleFixAllStep();
  }
  next();
}

bool EveryAppChecker::fixAllHolds(const std::shared_ptr<FocusedField>& newField) {
  if (!fixAll_ || fixAll_->following || fixAll_->left) return false;
  if (field && newField && field->element == newField->element) {
    fixAll_->follow = newField;
    return true;
  }
  stopFixAll();
  return false;
}

void EveryAppChecker::stopFixAll() {
  auto keep = fixAll_;
  if (!keep) return;
  FixAllRun& run = *keep;
  auto& writing = run.current;
  const auto left = static_cast<std::int64_t>(writing.order.size() - writing.next);
  if (left > 0) writing.counts["stopped"] += left;
  writing.next = writing.order.size();
  run.left = true;
  run.follow.reset();
  for (auto& r : run.results) r.ranges.clear();
  finishTarget(run);
}

void EveryAppChecker::finishFixAll() {
  auto run = std::move(fixAll_);
  fixAll_.reset();
  if (!run) return;
  if (!run->left) {
    // Asked for while other pages were written.
    if (run->follow && field && run->follow->element == field->element) fieldChanged(run->follow);
    if (run->otherField) refreshPages(true);
  }
  if (run->done) run->done(std::move(run->results));
}

}  // namespace tessaly
