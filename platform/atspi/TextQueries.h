#pragma once
// The requests about ranges of an object's text that take more than one call: its lines, the box
// of a range, and its attribute runs with links. Offsets given are characters; answers count
// UTF-16 units of `text` (the object's text from its start, at least up to the range's end).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/atspi/Objects.h"
#include "platform/ax/Accessibility.h"

namespace platform::atspi {

// Where each line starts (character offsets), as the application lays its text out.
std::vector<std::int64_t> lineStarts(Call& c, const Node& n, const std::u16string& text);
// The box of characters [start, end) in Accessibility coordinates; a caret's box is 0 wide.
ax::AXResult boundsOf(Call& c, const Node& n, std::int64_t start, std::int64_t end);
// `r` (UTF-16 units) and the same range as characters [start, end).
ax::AXResult attributedOf(Call& c, const Node& n, const std::u16string& text, foundation::CFRange r,
                          std::int64_t start, std::int64_t end);

}  // namespace platform::atspi
