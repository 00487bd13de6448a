#pragma once
// The simulated desktop's monospace text layout (see Layout in Element.h).
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/Element.h"

namespace platform::sim {

// Lines of a text, each with its line break (CR LF counts as one break).
std::vector<CFRange> layoutLines(const std::u16string& text, CFIndex columns);
// Index of the line holding `offset` (an offset at a line's start belongs to that line; the
// text's end belongs to the last line).
std::size_t lineIndexAt(const std::vector<CFRange>& lines, CFIndex offset);
// Box of a range of `text` laid out in `frame`; a caret is 0 wide.
std::optional<CGRect> layoutBox(const std::u16string& text, const Layout& layout, const CGRect& frame,
                                CFRange range);
// The process-wide lock of the simulated desktops.
std::recursive_mutex& simMutex();

}  // namespace platform::sim
