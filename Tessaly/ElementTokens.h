#pragma once
// Small stable numbers for Accessibility elements, so that the sentence-store script can tell
// fields and pages apart without holding the elements themselves.
//
// Lookup is a linear scan with element equality (another reference to the same element is the
// same element); the table holds only the few elements that the script still remembers, kept
// small by keepTokens(). Tokens are never reused: an element dropped and seen again gets a new,
// higher token.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/foundation/Log.h"

namespace tessaly {

template <class Element>
class ElementTokens {
 public:
  using Entry = std::pair<Element, std::int64_t>;

  // The element's token, issuing the next one (the first is 1) on first sight.
  std::int64_t token(const Element& element) {
    for (const Entry& entry : entries_)
      if (entry.first == element) return entry.second;
    if (lastToken_ == std::numeric_limits<std::int64_t>::max()) {
      // Unreachable in any real run (one token per element ever seen); reusing a token would
      // hand one field's results to another, so this stops the program.
      platform::foundation::systemLog("sentence store: element tokens exhausted");
      std::abort();
    }
    ++lastToken_;
    entries_.emplace_back(element, lastToken_);
    return lastToken_;
  }

  // Drops every entry whose token is not in `keep`; the kept entries keep their order.
  void keepTokens(const std::set<std::int64_t>& keep) {
    auto kept = std::stable_partition(entries_.begin(), entries_.end(),
                                      [&](const Entry& entry) { return keep.count(entry.second) > 0; });
    entries_.erase(kept, entries_.end());
  }

  // The element of the first entry with `token`, if any.
  std::optional<Element> element(std::int64_t token) const {
    for (const Entry& entry : entries_)
      if (entry.second == token) return entry.first;
    return std::nullopt;
  }

  const std::vector<Entry>& entries() const { return entries_; }
  std::int64_t lastToken() const { return lastToken_; }

 private:
  std::vector<Entry> entries_;
  std::int64_t lastToken_ = 0;
};

}  // namespace tessaly
