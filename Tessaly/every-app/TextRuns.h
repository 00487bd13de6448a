#pragma once
// Pieces of a rich field's text as its static-text descendants show them.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ax/AXUIElement.h"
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

}  // namespace tessaly
