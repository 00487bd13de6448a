/*
 * Answers questions about an object's text, its lines, boxes and attributes, from a small cache
 * where possible and from the application otherwise. The cache is shared by all callers and
 * guarded by one mutex, which is released before a blocking bus call and taken again afterwards.
 * Because the entry may have been dropped, remade or given another text in between, its serial or
 * text pointer is compared again before anything is stored. Callers first get a text from
 * wholeText and then pass that same object to the line functions, which use the kept layout only
 * while the entry still holds it. Change events and writes mark a text as stale without removing
 * it, so the next read can keep the layout of the lines before the edit.
 */
#include "platform/atspi/TextQueries.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "platform/atspi/KeptAnswers.h"
#include "platform/atspi/Offsets.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/Text.h"

namespace platform::atspi {

using namespace ax;
using foundation::CFIndex;

namespace {

AXResult failure(AXError e) { return AXResult{e, std::nullopt}; }
AXResult of(Value v) { return AXResult{kAXErrorSuccess, std::move(v)}; }
std::u16string u16(std::string_view s) { return foundation::toUTF16(s); }

}  // namespace

namespace {

// Objects whose text is kept, and applications trusted to say when text changes.
constexpr std::size_t kKept = 16;
// UTF-16 units kept in all (a few very long texts push the others out, never the one just read).
constexpr std::size_t kKeptUnits = std::size_t{8} << 20;
constexpr std::size_t kTrustedLimit = 512;
constexpr gint32 kLineGranularity = 3;

// What is kept for one object. Its text can be reused on either of two grounds, `current` or
// `stretch`; the line layout below describes `text` only and must be trimmed or cleared whenever
// that is replaced.
struct Entry {
  std::uint64_t serial = 0;   // a dropped and remade entry is another one
  std::uint64_t changes = 0;  // text changes heard for the object
  std::uint64_t used = 0;
  Text text;
  // The kept text is the application's text now: read while it was trusted, nothing changed since.
  bool current = false;
  // The main loop's stretch of work the text was read in (0: none): within it, the text stands
  // for the application's even while changes are heard, as every other answer of that stretch.
  std::uint64_t stretch = 0;
  // Lines the application reported (start to end), and the line starts among them that are not
  // hard line starts; both belong to `text` and its layout.
  std::map<std::int64_t, std::int64_t> reported;
  std::set<std::int64_t> wraps;
  // False once the application could not answer a line query: hard lines only.
  bool busLines = true;
  // The object's width as its last bounds change told it (none: unknown).
  std::optional<std::int32_t> width;
};

// The methods do not lock: the caller holds `mutex` for the call and for as long as it uses an
// Entry pointer or reference, since another thread could erase the entry. `serials` is raised
// before use, so no entry has serial 0 and callers can use 0 for none.
struct Cache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Entry> entries;
  std::set<std::string> trusted;
  std::uint64_t serials = 0;
  std::uint64_t uses = 0;

  // A lookup counts as a use and moves the entry away from eviction; code that should not count,
  // such as the event handlers, searches `entries` directly.
  Entry* find(const Node& n) {
    auto it = entries.find({n.bus, n.path});
    if (it == entries.end()) return nullptr;
    it->second.used = ++uses;
    return &it->second;
  }
  Entry& make(const Node& n) {
    if (auto* e = find(n)) return *e;
    // Room is made before the insertion, so the entry being made is not a candidate and the count
    // stays at kKept or below.
    if (entries.size() >= kKept) {
      auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      });
      entries.erase(oldest);
    }
    auto& e = entries[{n.bus, n.path}];
    e.serial = ++serials;
    e.used = ++uses;
    return e;
  }
  // Drops the least recently used texts, other than the entry `keep`, while too much is kept.
  void trim(std::uint64_t keep) {
    auto units = [&] {
      std::size_t all = 0;
      for (auto& [key, e] : entries)
        if (e.text) all += e.text->text.size();
      return all;
    };
    while (units() > kKeptUnits) {
      auto oldest = entries.end();
      for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->second.serial != keep && it->second.text &&
            (oldest == entries.end() || it->second.used < oldest->second.used))
          oldest = it;
      // Only the entry to keep still has text, so it stays even if it is over the limit alone.
      if (oldest == entries.end()) break;
      entries.erase(oldest);
    }
  }
  void forgetLayout(Entry& e) {
    e.reported.clear();
    e.wraps.clear();
    e.busLines = true;
  }
  // The text changed from `before`: lines wholly before the hard line where the change starts
  // are laid out as they were (an edit re-wraps from its own line on); the rest are forgotten.
  void keepLayoutBefore(Entry& e, const TextState& before) {
    const auto& now = e.text->text;
    auto differs = std::mismatch(before.text.begin(), before.text.end(), now.begin(), now.end()).first -
                   before.text.begin();
    auto at = before.toCharacters(differs);
    auto line = std::upper_bound(before.hardStarts.begin(), before.hardStarts.end(), at);
    std::int64_t lineStart = line == before.hardStarts.begin() ? 0 : *(line - 1);
    std::erase_if(e.reported, [&](const auto& r) { return r.second > lineStart; });
    e.wraps.erase(e.wraps.lower_bound(lineStart), e.wraps.end());
  }
};

// Never destroyed: the events thread may tell it of changes while the exit handlers run.
Cache& cache() {
  static auto* c = new Cache;
  return *c;
}

bool isPair(const std::u16string& t, std::size_t i) {
  return i + 1 < t.size() && foundation::isHighSurrogate(t[i]) && foundation::isLowSurrogate(t[i + 1]);
}

// A line's number is the count of line starts before it, hard ones plus the wraps known so far.
// With hard starts 0 and 10 and a wrap at 5, the line at 5 has number 1 and the line at 10 has
// number 2.
std::int64_t numberOf(const TextState& t, const std::set<std::int64_t>* wraps, std::int64_t start) {
  auto hard = std::lower_bound(t.hardStarts.begin(), t.hardStarts.end(), start) - t.hardStarts.begin();
  auto extra = wraps ? std::distance(wraps->begin(), wraps->lower_bound(start)) : 0;
  return static_cast<std::int64_t>(hard + extra);
}

// Needs `at` to be zero or more: `hardStarts` begins with 0, so there is then an element before
// `it`. The end includes the line's newline. The number is left at 0 for the caller to fill in.
Line hardLine(const TextState& t, std::int64_t at) {
  auto it = std::upper_bound(t.hardStarts.begin(), t.hardStarts.end(), at);
  auto start = *(it - 1);
  auto end = it == t.hardStarts.end() ? t.characters : *it;
  return Line{0, start, end};
}

}  // namespace

// Without surrogate pairs both counts are equal, and a clamp saves walking the text.
std::int64_t TextState::units(std::int64_t characterOffset) const {
  if (!pairs) return std::clamp<std::int64_t>(characterOffset, 0, characters);
  return atspi::toUnits(text, characterOffset);
}

// In a text of "a", one surrogate pair and "b", unit offset 2 lies inside the pair: rounding down
// gives character 1, rounding up gives 2.
std::int64_t TextState::toCharacters(std::int64_t unitOffset, bool roundUp) const {
  if (!pairs) return std::clamp<std::int64_t>(unitOffset, 0, characters);
  return atspi::toCharacters(text, unitOffset, roundUp ? Round::up : Round::down);
}

// An end before the start gives an empty range at the start, not a negative length.
std::pair<std::int64_t, std::int64_t> TextState::unitRange(std::int64_t start, std::int64_t end) const {
  auto location = units(start);
  return {location, std::max<std::int64_t>(units(end) - location, 0)};
}

// The start rounds down and the end up, so a range touching half a pair covers the whole
// character. Even an empty range inside a pair grows to that character; a negative length counts
// as zero.
std::pair<std::int64_t, std::int64_t> TextState::characterRange(std::int64_t location,
                                                                std::int64_t length) const {
  auto start = toCharacters(location);
  auto end = toCharacters(location + std::max<std::int64_t>(length, 0), true);
  return {start, std::max(start, end)};
}

// One pass finds the character count, the hard line starts and whether there are pairs. "a\nb"
// gives 3 characters and starts 0 and 2; a text ending in a newline gets a last, empty line
// starting at its length. The serial is atomic because texts are made without the cache's lock.
Text makeText(std::u16string text) {
  static std::atomic<std::uint64_t> serials{0};
  auto t = std::make_shared<TextState>();
  t->serial = ++serials;
  t->hardStarts.push_back(0);
  std::int64_t index = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isPair(text, i)) {
      t->pairs = true;
      // Moves on to the low half, so the pair counts as one character.
      ++i;
    }
    ++index;
    if (text[i] == u'\n') t->hardStarts.push_back(index);
  }
  t->characters = index;
  // Moved only now, since the loop above reads it.
  t->text = std::move(text);
  return t;
}

// Gives the kept text without a bus call, or null when it has to be read. It is good if nothing
// has changed while the application is trusted to report changes, or if it was read in this same
// stretch, trusted or not.
Text currentText(const Node& n) {
  auto stretch = foundation::MainLoop::stretch();
  auto& k = cache();
  std::lock_guard lock(k.mutex);
  auto* e = k.find(n);
  if (!e || !e->text || isGone(n.bus)) return nullptr;
  if (e->current && k.trusted.count(n.bus)) return e->text;
  if (stretch != 0 && e->stretch == stretch) return e->text;
  return nullptr;
}

// The serial of the text, not of the cache entry: it stays the same when a new read finds equal
// text.
std::optional<std::uint64_t> currentSerial(const Node& n) {
  if (auto kept = currentText(n)) return kept->serial;
  return std::nullopt;
}

// Null means the read failed, and the entry then keeps what it had. Otherwise the result is the
// kept text or a fresh one, which is stored only if the entry survived the read.
Text wholeText(Call& c, const Node& n) {
  if (auto kept = currentText(n)) return kept;
  auto stretch = foundation::MainLoop::stretch();
  auto& k = cache();
  std::uint64_t serial = 0, changes = 0;
  {
    // The entry's serial and change count are noted before the read, to tell afterwards whether it
    // was replaced or a change was heard meanwhile.
    std::lock_guard lock(k.mutex);
    auto& e = k.make(n);
    serial = e.serial;
    changes = e.changes;
  }
  auto read = textOf(c, n);
  if (c.failed()) return nullptr;
  auto fresh = makeText(std::move(read));
  std::lock_guard lock(k.mutex);
  auto* e = k.find(n);
  // The entry was evicted, or evicted and made again, during the read; the text is still good for
  // this caller but is not kept.
  if (!e || e->serial != serial) return fresh;
  // Equal text keeps the old object, so its serial, the layout and the pointer comparisons of
  // callers holding it stay valid.
  if (!e->text || e->text->text != fresh->text) {
    auto before = e->text;
    e->text = fresh;
    if (before)
      k.keepLayoutBefore(*e, *before);
    else
      k.forgetLayout(*e);
    // This entry is exempt from trimming, so `e` can still be used below.
    k.trim(serial);
  }
  // A change heard while the text was on its way may have come before or after the read.
  e->current = e->changes == changes && k.trusted.count(n.bus) > 0;
  e->stretch = stretch;
  return e->text;
}

namespace {

// A line the application reported for the entry's text, and the wrapped line starts it tells.
void keepLine(Entry& e, const TextState& t, const Line& line) {
  e.reported[line.start] = line.end;
  auto hard = [&](std::int64_t at) {
    return std::binary_search(t.hardStarts.begin(), t.hardStarts.end(), at);
  };
  if (!hard(line.start)) e.wraps.insert(line.start);
  if (line.end < t.characters && !hard(line.end)) e.wraps.insert(line.end);
}

// The reported line that holds `at`, numbered, if the entry has one.
std::optional<Line> reportedLine(const Entry& e, const TextState& t, std::int64_t at) {
  // The last line starting at or before `at` is the only candidate. Its end is exclusive, except
  // at the end of the text, where the caret belongs to the last line.
  auto it = e.reported.upper_bound(at);
  if (it == e.reported.begin()) return std::nullopt;
  --it;
  if (it->first <= at && (at < it->second || (at == t.characters && it->second == at)))
    return Line{numberOf(t, &e.wraps, it->first), it->first, it->second};
  return std::nullopt;
}

}  // namespace

// Asks for the lines at several offsets in one batch and stores them for later lineAt calls. It
// reports nothing: an offset without a usable answer is simply asked again by lineAt. `text` must
// be the object the entry holds, or nothing is done.
void prefetchLines(Call& c, const Node& n, const Text& text, const std::vector<std::int64_t>& offsets) {
  const TextState& t = *text;
  auto& k = cache();
  std::vector<std::int64_t> asked;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(k.mutex);
    auto* e = k.find(n);
    if (!e || e->text != text || !e->busLines) return;
    serial = e->serial;
    for (auto at : offsets) {
      at = std::clamp<std::int64_t>(at, 0, t.characters);
      if (!reportedLine(*e, t, at) && std::find(asked.begin(), asked.end(), at) == asked.end())
        asked.push_back(at);
    }
  }
  // A single offset gains nothing from a batch and is left to lineAt.
  if (asked.size() < 2) return;
  std::vector<Call::Asked> calls;
  for (auto at : asked)
    calls.push_back({n.bus, n.path, kText, "GetStringAtOffset",
                     g_variant_new("(iu)", static_cast<gint32>(at), kLineGranularity), "(sii)"});
  auto replies = c.methods(std::move(calls));
  std::lock_guard lock(k.mutex);
  auto* e = k.find(n);
  // Lines read for a text that has since been replaced would corrupt the new layout.
  if (!e || e->serial != serial || e->text != text) return;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (!replies[i]) continue;
    const char* s = nullptr;
    gint32 start = 0, end = 0;
    g_variant_get(replies[i].get(), "(&sii)", &s, &start, &end);
    std::int64_t last = std::min<std::int64_t>(end, t.characters), at = asked[i];
    // As lineAt: answers that don't hold the offset are of no use.
    if (start >= 0 && start <= at && (at < last || (at == t.characters && last == at)))
      keepLine(*e, t, Line{0, start, last});
  }
}

// Measures several ranges in one batch, with results in the order of `ranges`. An empty slot means
// that no box came back for a reason other than a time-out, which leaves the caller free to ask
// for that range alone. Carets get no special handling here, unlike in boundsOf.
std::vector<std::optional<AXResult>> prefetchBounds(
    Call& c, const Node& n, const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
  std::vector<Call::Asked> calls;
  for (auto [start, end] : ranges)
    calls.push_back({n.bus, n.path, kText, "GetRangeExtents",
                     g_variant_new("(iiu)", static_cast<gint32>(start), static_cast<gint32>(end), 0u),
                     "(iiii)"});
  std::vector<AXError> errors;
  auto replies = c.methods(std::move(calls), &errors);
  std::vector<std::optional<AXResult>> out(ranges.size());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // An application that did not answer in time is not asked again box by box.
    if (!replies[i] && errors[i] == kAXErrorCannotComplete) out[i] = failure(kAXErrorCannotComplete);
    if (!replies[i]) continue;
    Box b;
    g_variant_get(replies[i].get(), "(iiii)", &b.x, &b.y, &b.width, &b.height);
    // As boundsOf for a range that is not empty.
    rangeMeasured(n, ranges[i].first, ranges[i].second, b);
    out[i] = b.height <= 0 ? failure(kAXErrorNoValue) : of(Value(toScreen(b)));
  }
  return out;
}

// Tries the kept layout, then the application, then the hard line around the offset. The result is
// absent only when the application could not complete the call; any other failure still gives a
// line. An offset outside the text is moved to its nearest end.
std::optional<Line> lineAt(Call& c, const Node& n, const Text& text, std::int64_t at) {
  const TextState& t = *text;
  at = std::clamp<std::int64_t>(at, 0, t.characters);
  auto& k = cache();
  std::optional<Line> line;
  bool busLines = true;
  // Stays 0 if the entry does not hold this text, which matches no entry later, so nothing is
  // stored.
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(k.mutex);
    if (auto* e = k.find(n); e && e->text == text) {
      serial = e->serial;
      busLines = e->busLines;
      line = reportedLine(*e, t, at);
    }
  }
  if (line) return line;
  bool reported = false;
  if (busLines) {
    auto reply = c.method(n.bus, n.path, kText, "GetStringAtOffset",
                          g_variant_new("(iu)", static_cast<gint32>(at), kLineGranularity), "(sii)");
    if (reply) {
      const char* s = nullptr;
      gint32 start = 0, end = 0;
      g_variant_get(reply.get(), "(&sii)", &s, &start, &end);
      std::int64_t e = std::min<std::int64_t>(end, t.characters);
      // Answers that don't hold the offset are of no use (and not kept).
      if (start >= 0 && start <= at && (at < e || (at == t.characters && e == at))) {
        line = Line{0, start, e};
        reported = true;
      }
    } else if (c.error() == kAXErrorCannotComplete) {
      return std::nullopt;
    } else {
      c.forgive();
      // Remembered in the entry below, so later lines of this text skip the call until the layout
      // is forgotten.
      busLines = false;
    }
  }
  if (!line) line = hardLine(t, at);
  std::lock_guard lock(k.mutex);
  auto* e = k.find(n);
  // The entry may have changed during the call; only an unchanged one takes the line and lends its
  // wraps for the number.
  bool kept = e && e->serial == serial && e->text == text;
  if (kept) {
    if (!busLines) e->busLines = false;
    if (reported) keepLine(*e, t, *line);
    line->number = numberOf(t, &e->wraps, line->start);
  } else {
    std::set<std::int64_t> own;
    if (reported && !std::binary_search(t.hardStarts.begin(), t.hardStarts.end(), line->start))
      own.insert(line->start);
    line->number = numberOf(t, &own, line->start);
  }
  return line;
}

// Makes no bus call: it knows the hard starts and the wraps reported so far, the same starts
// numberOf counts. With hard starts 0 and 10 and a wrap at 5, number 1 gives 5 to 10, and number 3
// gives nothing.
std::optional<Line> lineNumbered(const Node& n, const Text& text, std::int64_t number) {
  const TextState& t = *text;
  if (number < 0) return std::nullopt;
  std::set<std::int64_t> wraps;
  {
    auto& k = cache();
    std::lock_guard lock(k.mutex);
    // Copied, so the merge below runs without the lock.
    if (auto* e = k.find(n); e && e->text == text) wraps = e->wraps;
  }
  std::vector<std::int64_t> starts;
  starts.reserve(t.hardStarts.size() + wraps.size());
  std::merge(t.hardStarts.begin(), t.hardStarts.end(), wraps.begin(), wraps.end(),
             std::back_inserter(starts));
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  auto i = static_cast<std::size_t>(number);
  if (i >= starts.size()) return std::nullopt;
  auto end = i + 1 < starts.size() ? starts[i + 1] : t.characters;
  return Line{number, starts[i], end};
}

// Hearing from an application is what makes its kept texts reusable beyond one stretch. At the
// limit the whole set is emptied, and an application has to be heard from again before its texts
// count as current.
void heardFrom(const std::string& bus) {
  auto& k = cache();
  std::lock_guard lock(k.mutex);
  if (k.trusted.count(bus)) return;
  if (k.trusted.size() >= kTrustedLimit) k.trusted.clear();
  k.trusted.insert(bus);
}

bool isHeard(const std::string& bus) {
  auto& k = cache();
  std::lock_guard lock(k.mutex);
  return k.trusted.count(bus) > 0;
}

// The event itself shows that the application reports changes, hence heardFrom; it takes the same
// non-recursive mutex, so it must run before the lock here. The raised count tells a wholeText
// read under way that its text may be out of date. `stretch` is left alone, so the present stretch
// keeps its answer.
void textChanged(const std::string& bus, const std::string& path) {
  heardFrom(bus);
  auto& k = cache();
  std::lock_guard lock(k.mutex);
  auto it = k.entries.find({bus, path});
  if (it == k.entries.end()) return;
  ++it->second.changes;
  it->second.current = false;
}

// For a write by this process: unlike textChanged it also clears `stretch`, so the next read goes
// to the application even within the same stretch.
void textWritten(const Node& n) {
  auto& k = cache();
  std::lock_guard lock(k.mutex);
  if (auto* e = k.find(n)) {
    ++e->changes;
    e->current = false;
    e->stretch = 0;
  }
}

// A width going from 300 to 280 drops the layout, while 300 to 300 with another height keeps it.
// An unknown width, old or new, counts as a change. The text itself is not affected.
void boundsChanged(const std::string& bus, const std::string& path, std::optional<std::int32_t> width) {
  auto& k = cache();
  std::lock_guard lock(k.mutex);
  auto it = k.entries.find({bus, path});
  if (it == k.entries.end()) return;
  auto& e = it->second;
  // Toolkits tell of a new allocation of the same size too (a caret scrolled into view, say);
  // lines wrap anew only when the width changes.
  if (!width || !e.width || *e.width != *width) k.forgetLayout(e);
  e.width = width;
}

void forgetTexts() {
  auto& k = cache();
  std::lock_guard lock(k.mutex);
  k.trusted.clear();
  // Clearing the trust alone would not do: an application heard from again would make its old text
  // count as current. The texts stay, for the next read to compare with.
  for (auto& [key, e] : k.entries) e.current = false;
}

// The box of a character range, or of a caret when `end` is not after `start`. A failed call gives
// its own error; a box without height gives kAXErrorNoValue.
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
    // No height means there is no box at this offset. If the character before it has x 100 and
    // width 8, the caret goes to x 108; at offset 0 there is none before, and the answer is no
    // value.
    if (b.height <= 0 && start > 0) {
      if (!extents("GetCharacterExtents", g_variant_new("(iu)", static_cast<gint32>(start - 1), 0u)))
        return failure(c.error());
      b.x += b.width;
    }
    b.width = 0;
  }
  // Passed on as the bus gave it, in root-window coordinates and before the height check.
  rangeMeasured(n, start, end, b);
  if (b.height <= 0) return failure(kAXErrorNoValue);
  return of(Value(toScreen(b)));
}

// Builds the string for `r` with font and link attributes. `text` is the whole text and `r` must
// lie within it, in UTF-16 units, while `start` and `end` give the same range in characters for
// the bus. Font runs and links are collected separately, then the range is cut at all their
// borders. The resulting runs count units from the start of the substring.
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
    // These strings are borrowed from `dict` and stay valid only while it lives, so they are
    // converted inside this pass.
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
    // Moves at least one character on, so a run reported as ending at or before `at` cannot loop
    // forever.
    auto next = std::max<std::int64_t>(re, at + 1);
    spans.push_back(Span{at, std::min(next, end), std::move(attrs)});
    at = next;
  }
  if (c.failed()) {
    // A time-out ends the request. Any other failure drops the fonts read so far and leaves one
    // plain span, so the text itself is still answered.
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
    // At most 512 links are read, each costing several blocking calls.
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
      // The link object itself stands in when GetObject fails or names the null path.
      Node target = link;
      if (object) {
        const char *ob = nullptr, *op = nullptr;
        g_variant_get(object.get(), "((&s&o))", &ob, &op);
        if (op && std::string(op) != kNullPath) target = Node{ob, op, n.pid};
      }
      // Keeps links that overlap the range and clips them to it: for a range 5 to 10, a link 2 to
      // 8 becomes 5 to 8.
      if (b > start && a < end) links.push_back(Link{std::max(a, start), std::min(b, end), target});
    }
    if (c.failed()) {
      if (c.error() == kAXErrorCannotComplete) return failure(c.error());
      c.forgive();
    }
  }
  // Spans 0 to 6 and 6 to 10 with a link 4 to 8 give the cuts 0, 4, 6, 8 and 10, so four runs; the
  // one from 4 to 6 has the first span's font and the link.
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
    // If `r` starts inside a surrogate pair and `start` was rounded back to that character, the
    // offset comes out as -1 and is raised to 0.
    ua = std::clamp<std::int64_t>(ua, 0, r.length);
    ub = std::clamp<std::int64_t>(ub, ua, r.length);
    run.range = CFRange{ua, ub - ua};
    // No piece crosses a border, so a span either covers it whole or does not touch it.
    for (auto& s : spans)
      if (s.start <= a && s.end >= b) run.attributes = s.attributes;
    for (auto& l : links)
      if (l.start <= a && l.end >= b) run.attributes.emplace_back("AXLink", Value(handleFor(l.object)));
    // Clamping can leave a piece without units, and such a run is dropped.
    if (run.range.length > 0) out.runs.push_back(std::move(run));
  }
  return of(Value(std::move(out)));
}

}  // namespace platform::atspi
