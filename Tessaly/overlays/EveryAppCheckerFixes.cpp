// Acting on the checker's suggestions: finding one by id, dismissing it, writing one fix, and
// writing every fix of a badge at once. Each write goes to the write statistics and the log;
// a successful one is told to the sentence store so its state follows the edit before the next
// check.
#include <algorithm>
#include <map>
#include <utility>

#include "core/ErrorReports.h"
#include "overlays/EveryAppChecker.h"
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

// Writing selects what it writes and leaves the caret after it; the person's caret and
// selection go back where they had them, moved by the fixes written before them.
void putBackSelection(FocusedField& target, std::optional<CFRange> had,
                      const std::vector<Suggestion>& fixed) {
  if (!had || fixed.empty()) return;
  const std::int64_t start = moved(had->location, fixed);
  const CFRange wanted{start, std::max<std::int64_t>(0, moved(had->location + had->length, fixed) - start)};
  if (target.selection() != wanted) target.select(wanted);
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

std::vector<EveryAppChecker::FieldRanges> EveryAppChecker::applyAll(std::optional<std::int64_t> group) {
  struct Target {
    std::shared_ptr<FocusedField> field;
    std::vector<Suggestion> suggestions;
  };
  std::vector<Target> targets;
  const std::vector<std::int64_t>* parts = nullptr;
  if (!group) {
    if (field && !suggestions.empty()) targets.push_back({field, suggestions});
    parts = &focusedParts;
  } else if (*group >= 0 && *group < static_cast<std::int64_t>(badgeGroups.size())) {
    parts = &badgeGroups[static_cast<std::size_t>(*group)];
  }
  if (parts)
    for (std::int64_t index : *parts) {
      if (index < 0 || index >= static_cast<std::int64_t>(otherPages.size())) continue;
      const Page& page = otherPages[static_cast<std::size_t>(index)];
      if (!page.suggestions.empty()) targets.push_back({page.field, page.suggestions});
    }
  if (targets.empty()) return {};

  // Writing may rebuild the lists underneath (a refresh of the pages); the targets are copies.
  std::vector<FieldRanges> results;
  bool otherField = !field;
  for (const Target& target : targets) {
    bool focused = field && target.field == field;
    if (!focused) otherField = true;
    results.push_back(applyAll(target.suggestions, target.field, focused));
  }
  if (otherField) refreshPages(true);
  return results;
}

EveryAppChecker::FieldRanges EveryAppChecker::applyAll(const std::vector<Suggestion>& fixes,
                                                       const std::shared_ptr<FocusedField>& target,
                                                       bool focused) {
  // From the end of the text backwards: each write leaves the ranges before it where they were.
  std::vector<Suggestion> order = fixes;
  std::stable_sort(order.begin(), order.end(), [](const Suggestion& a, const Suggestion& b) {
    return a.range.location > b.range.location;
  });

  std::map<std::string, std::int64_t> counts;
  std::vector<Suggestion> fixed;
  std::optional<std::string> lastNote;
  const auto had = target->selection();
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Suggestion& fix = order[i];
    // The fixes written before this one lie after it: the text after it is compared only up
    // to the first of them.
    FocusedField::Surroundings around{fix.before, fix.after, std::nullopt};
    const std::int64_t end = fix.range.location + fix.range.length;
    for (std::size_t k = 0; k < i; ++k)
      if (order[k].range.location >= end)
        around.after.resize(std::min<std::size_t>(around.after.size(),
                                                  static_cast<std::size_t>(order[k].range.location - end)));
    WriteResult result = fields->replace(*target, fix.range, fix.original, fix.replacement, around);
    counts[std::string(rawValue(result))] += 1;
    if (target->repairNote) {
      counts["uneven write"] += 1;
      lastNote = target->repairNote;
    }
    if (written(result)) fixed.push_back(fix);
    if (result == WriteResult::failed) {
      // The field stopped taking writes; what is left would fail the same way.
      counts["stopped"] = static_cast<std::int64_t>(order.size() - i - 1);
      break;
    }
  }
  putBackSelection(*target, had, fixed);

  reportWriteResults("fix_all", counts, target->bundleID, log);
  std::vector<std::string> ids;
  for (const Suggestion& s : fixed) ids.push_back(s.id);
  outcome(ids, "fixed_all");

  std::string line = "[every-app] fixed all in " + target->bundleID +
                     (focused ? "" : " (another page, cell or comment)") + ": " + countsText(counts);
  if (target->selectShift) line += ", last selection off by " + pf::formatInt(*target->selectShift);
  if (target->selectNote) line += ", " + *target->selectNote;
  if (lastNote) line += ", last uneven: " + *lastNote;
  say(line);

  if (focused) {
    carryOver(fixed);
    if (field == target) fieldChanged(field);
  }

  // Where each written replacement lies once every fix before it in the text has changed the
  // length of what precedes it.
  FieldRanges out{target, {}};
  for (const Suggestion& s : fixed) {
    std::int64_t location = s.range.location;
    for (const Suggestion& t : fixed)
      if (t.range.location < s.range.location)
        location += static_cast<std::int64_t>(t.replacement.size()) - t.range.length;
    out.ranges.push_back(CFRange{location, static_cast<std::int64_t>(s.replacement.size())});
  }
  return out;
}

}  // namespace tessaly
