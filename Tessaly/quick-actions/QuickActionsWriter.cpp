// Writing the page's results back into the other application's field: the field to write into
// (the one the page last saw, when it is still focused or came back after a card had the
// keyboard), the edits of "apply" and the text of "insert", and what is reported and logged.
#include <algorithm>
#include <cctype>
#include <map>

#include "platform/foundation/Text.h"
#include "quick-actions/QuickActionsController.h"

namespace tessaly {

namespace pf = platform::foundation;

namespace {

// A card that had the keyboard hands it back to the other application, whose field may take
// a moment to be focused again: it is looked for this often, this many times.
constexpr double kLookStep = 0.1;
constexpr int kLastTry = 7;
// The other application shows an insertion only after a moment.
constexpr double kInsertCheck = 0.4;

// The counts as ["name": n, ...].
std::string describe(const std::map<std::string, std::int64_t>& counts) {
  std::string out = "[";
  for (const auto& [name, count] : counts) {
    if (out.size() > 1) out += ", ";
    out += "\"" + name + "\": " + pf::formatInt(count);
  }
  return out + "]";
}

}  // namespace

std::string asciiLowercased(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

ChangedStretch changedStretch(const std::u16string& before, const std::u16string& after) {
  std::size_t shorter = std::min(before.size(), after.size());
  std::size_t p = 0;
  while (p < shorter && before[p] == after[p]) ++p;
  std::size_t s = 0;
  while (s < shorter - p && before[before.size() - 1 - s] == after[after.size() - 1 - s]) ++s;
  return {static_cast<std::int64_t>(p), static_cast<std::int64_t>(after.size() - s)};
}

struct QuickActionsController::Search {
  std::shared_ptr<FocusedField> described;
  std::optional<std::u16string> before;
  int tries = 0;
  std::function<void(std::shared_ptr<FocusedField>)> found;
};

void QuickActionsController::writableField(std::function<void(std::shared_ptr<FocusedField>)> found) {
  auto described = sentField;
  if (!described) {
    found(nullptr);
    return;
  }
  // A card that held the keyboard gives it back to the other application before anything is
  // written.
  bool wasKey = panel->isKeyWindow();
  bool cardHadKey = focusCard;
  panel->allowsKey = false;
  // Cleared together, so a card that asks for the keyboard again afterwards gets it.
  focusCard = false;
  if (wasKey) {
    panel->orderOut();
    if (shown) panel->orderFrontRegardless();
  }
  if (described == engine->field) {
    found(described);
    return;
  }
  if (!wasKey && !cardHadKey) {
    found(nullptr);
    return;
  }
  auto search = std::make_shared<Search>();
  search->described = described;
  search->before = readableText(*described);
  search->found = std::move(found);
  // The pending look keeps the controller: at most eight looks, 0.8 s in all.
  auto self = shared_from_this();
  pf::mainAsyncAfter(kLookStep, [self, search] { self->look(search); });
}

void QuickActionsController::look(const std::shared_ptr<Search>& search) {
  // Each accepted element becomes a new field, which the change callback may already have made
  // sentField; the comparisons are with the field described when the search began.
  engine->refreshFocus();
  auto current = engine->field;
  bool accepted = current && current == search->described;
  if (!accepted && current && search->before && current->pid == search->described->pid &&
      current->bundleID == search->described->bundleID) {
    auto text = readableText(*current);
    if (text && *text == *search->before) {
      say("[quick-actions] the app's field came back after the card (" +
          pf::escapeControl(current->bundleID) + ")");
      accepted = true;
    }
  }
  if (accepted) {
    sentField = current;
    search->found(current);
    return;
  }
  if (++search->tries > kLastTry) {
    search->found(nullptr);
    return;
  }
  auto self = shared_from_this();
  pf::mainAsyncAfter(kLookStep, [self, search] { self->look(search); });
}

void QuickActionsController::apply(const Array& edits, Done done) {
  std::weak_ptr<QuickActionsController> weak = weak_from_this();
  writableField([weak, edits, done = std::move(done)](std::shared_ptr<FocusedField> field) {
    auto self = weak.lock();
    if (!field || !self) {
      if (self) self->say("[quick-actions] not written: the field changed");
      done({{"ok", false}});
      return;
    }
    done(self->apply(edits, *field));
  });
}

QuickActionsController::Object QuickActionsController::apply(const Array& edits, FocusedField& to) {
  struct Edit {
    std::int64_t start;
    std::int64_t end;
    std::optional<std::u16string> original;
    std::u16string replacement;
  };
  std::vector<Edit> list;
  for (const auto& e : edits) {
    Edit edit;
    edit.start = e.integer("start").value_or(0);
    edit.end = e.integer("end").value_or(edit.start);
    if (auto original = e.string("original")) edit.original = pf::toUTF16(*original);
    edit.replacement = pf::toUTF16(e.string("replacement").value_or(""));
    list.push_back(std::move(edit));
  }
  // The last position in the text first, so that earlier edits keep their places; equal starts
  // keep the page's order.
  std::stable_sort(list.begin(), list.end(), [](const Edit& a, const Edit& b) { return a.start > b.start; });

  bool ok = true;
  std::map<std::string, std::int64_t> counts;
  for (const auto& edit : list) {
    auto result = to.replace(CFRange{edit.start, edit.end - edit.start}, edit.original, edit.replacement);
    ++counts[std::string(rawValue(result))];
    if (result == WriteResult::changed) {
      ok = false;
      continue;
    }
    if (result == WriteResult::failed) {
      // What was written before stays; the rest is neither written nor counted.
      ok = false;
      break;
    }
  }
  reportWriteResults("quick_action", counts, to.bundleID, log);
  std::string line = "[quick-actions] wrote " + pf::formatInt(static_cast<std::int64_t>(edits.size())) +
                     " change(s) in " + pf::escapeControl(to.bundleID) + ": " + describe(counts);
  if (to.pasteWaitMs) line += ", last paste landed after " + pf::formatInt(*to.pasteWaitMs) + " ms";
  say(line);
  lastSent.clear();
  return {{"ok", ok}, {"text", pf::fromUTF16(to.text().value_or(u""))}};
}

void QuickActionsController::insert(const Object& message, Done done) {
  std::weak_ptr<QuickActionsController> weak = weak_from_this();
  writableField([weak, message, done = std::move(done)](std::shared_ptr<FocusedField> field) mutable {
    auto self = weak.lock();
    std::optional<std::u16string> before;
    if (field && self) before = readableText(*field);
    if (!before) {
      if (self) self->say("[quick-actions] not inserted: the field changed");
      done({{"ok", false}});
      return;
    }
    self->insert(message, field, *before, std::move(done));
  });
}

void QuickActionsController::insert(const Object& message, const std::shared_ptr<FocusedField>& into,
                                    const std::u16string& before, Done done) {
  Value body(message);
  // A position beyond the text inserts at its end, one before its start at its start.
  std::int64_t at = std::clamp<std::int64_t>(body.integer("start").value_or(0), 0,
                                             static_cast<std::int64_t>(before.size()));
  std::u16string text = pf::toUTF16(body.string("text").value_or(""));
  auto html = body.string("html");
  FocusedField& field = *into;

  std::string method;
  if (html && !html->empty()) {
    auto selection = field.selection();
    bool placeCaret = selection ? !(selection->length == 0 && selection->location == at) : field.markers;
    bool written = (!placeCaret || field.select(CFRange{at, 0})) && field.paste(text, pf::toUTF16(*html));
    if (!written) {
      reportError("app_write", "insert", "exec_failed",
                  {{"hostname", asciiLowercased(field.bundleID)}, {"rich", true}}, "", log);
      done({{"ok", false}});
      return;
    }
    method = "paste";
  } else {
    auto result = field.replace(CFRange{at, 0}, std::nullopt, text);
    if (result != WriteResult::direct && result != WriteResult::paste) {
      reportWriteResults("insert", {{std::string(rawValue(result)), 1}}, field.bundleID, log);
      done({{"ok", false}});
      return;
    }
    method = std::string(rawValue(result));
  }

  std::weak_ptr<QuickActionsController> weak = weak_from_this();
  pf::mainAsyncAfter(kInsertCheck, [weak, into, before, method, done = std::move(done)] {
    // When neither text nor selection reads, nothing counts as inserted.
    auto after = into->text();
    if (!after) after = into->selection() ? std::u16string() : before;
    auto stretch = changedStretch(before, *after);
    std::u16string inserted;
    if (stretch.end > stretch.start)
      inserted = after->substr(static_cast<std::size_t>(stretch.start),
                               static_cast<std::size_t>(stretch.end - stretch.start));
    if (auto self = weak.lock()) {
      self->say("[quick-actions] wrote with a prompt in " + pf::escapeControl(into->bundleID) + ": " +
                method + ", " + pf::formatInt(stretch.end - stretch.start) + " chars");
      self->lastSent.clear();
    }
    done({{"ok", stretch.end > stretch.start},
          {"method", method},
          {"start", stretch.start},
          {"end", stretch.end},
          {"inserted", pf::fromUTF16(inserted)},
          {"text", pf::fromUTF16(*after)}});
  });
}

}  // namespace tessaly
