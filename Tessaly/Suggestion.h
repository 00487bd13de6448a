#pragma once
// One proposed fix in a text, as the sentence store builds it.
#include <string>

#include "platform/foundation/Geometry.h"

namespace tessaly {

struct Suggestion {
  // The script's identifier: the key under which the checker, the overlay cards and the usage
  // events refer to the suggestion. Suggestions are matched by it alone.
  std::string id;
  // The characters to replace, in UTF-16 units of the text that was checked.
  platform::foundation::CFRange range;
  // The text in `range` when the suggestion was made.
  std::u16string original;
  // What goes in its place; empty removes the range.
  std::u16string replacement;
  // Context the script gives for the stretches before and after the range, for the card.
  std::u16string before;
  std::u16string after;
};

}  // namespace tessaly
