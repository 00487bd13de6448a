#pragma once
// Text forms of the engine's "[probe] " lines: numbers truncated toward zero, ranges, frames,
// error codes of a fresh read, flags, tiers and roles. Internal to the engine's probe files.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "every-app/AXReaders.h"
#include "every-app/FocusedField.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Text.h"

namespace tessaly::probeforms {

using platform::foundation::CGRect;

// A coordinate, gap or size truncated toward zero; "?" for a value with no finite form.
inline std::string whole(double v) {
  if (!std::isfinite(v)) return "?";
  double t = std::trunc(v);
  if (t >= 9.2e18 || t <= -9.2e18) return "?";
  return platform::foundation::formatInt(static_cast<std::int64_t>(t));
}

inline std::string count(std::size_t n) {
  return platform::foundation::formatInt(static_cast<std::int64_t>(n));
}

inline std::string range(CFRange r) {
  return platform::foundation::formatInt(r.location) + "+" + platform::foundation::formatInt(r.length);
}

inline std::string size(const CGRect& f) { return whole(f.size.width) + "x" + whole(f.size.height); }

inline std::string box(const CGRect& f) {
  return whole(f.minX()) + "," + whole(f.minY()) + " " + whole(f.size.width) + "x" + whole(f.size.height);
}

inline std::string top(const CGRect& f) { return whole(f.minY()) + " h " + whole(f.size.height); }

// "error " and the code of a fresh read of the attribute (0 when it succeeds).
inline std::string error(const AXUIElement& element, std::string_view attribute) {
  auto r = platform::ax::AXUIElementCopyAttributeValue(element, attribute);
  return "error " + platform::foundation::formatInt(r.error);
}

inline const char* flag(bool b) { return b ? "true" : "false"; }

inline std::string tier(FieldTier t) {
  return t == FieldTier::none ? "none" : platform::foundation::formatInt(rawValue(t));
}

inline bool settable(const AXUIElement& element, std::string_view attribute) {
  auto s = platform::ax::AXUIElementIsAttributeSettable(element, attribute);
  return s.error == platform::ax::kAXErrorSuccess && s.settable;
}

// "AXRole" (or "?"), and "/" + "AXSubrole" when that is readable.
inline std::string role(const AXUIElement& element) {
  auto r = axString(element, "AXRole");
  std::string out = r ? platform::foundation::fromUTF16(*r) : "?";
  if (auto s = axString(element, "AXSubrole")) out += "/" + platform::foundation::fromUTF16(*s);
  return out;
}

inline std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// Occurrences of one UTF-16 unit.
inline std::size_t occurrences(const std::u16string& text, char16_t unit) {
  std::size_t n = 0;
  for (auto c : text) n += c == unit;
  return n;
}

}  // namespace tessaly::probeforms
