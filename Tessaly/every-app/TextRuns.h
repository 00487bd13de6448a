#pragma once
// Pieces of a rich field's text as its static-text descendants show them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ax/AXUIElement.h"
#include "platform/ax/AXValue.h"
#include "platform/foundation/Geometry.h"

namespace tessaly {

// A static text of the field placed in the field's value: UTF-16 start and length in the value,
// whether it lies in code, and the URL of the outermost link around it.
struct TextRun {
  platform::ax::AXUIElement element;
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool code = false;
  std::optional<std::u16string> link;
};

// A range of one element's own text.
struct RunPiece {
  platform::ax::AXUIElement element;
  platform::foundation::CFRange range;
};

// The attribute names of a piece of attributed text for the diagnostics: its keys in the
// dictionary's order, each with every "AX" removed.
std::vector<std::string> runAttributeNames(const platform::ax::Dictionary& attributes);

}  // namespace tessaly
