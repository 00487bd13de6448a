#pragma once
// What the current field allows, and the result of rating a field.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessaly {

class FocusedField;

// Raw values are fixed: they appear in diagnostics and order the engine's memory of the best
// tier per application (a lower non-zero value is better).
enum class FieldTier : std::int64_t { none = 0, positions = 1, text = 2, selectionOnly = 3 };

inline std::optional<FieldTier> makeFieldTier(std::int64_t rawValue) {
  if (rawValue < 0 || rawValue > 3) return std::nullopt;
  return static_cast<FieldTier>(rawValue);
}
inline std::int64_t rawValue(FieldTier tier) { return static_cast<std::int64_t>(tier); }

struct TierCheck {
  FieldTier tier = FieldTier::none;
  std::string note;
  // False only when the text was too short to test character boxes.
  bool conclusive = true;
};

// Rates a field by reading it: text, selection and the boxes of a few characters. May set the
// field's bounds correction. Main thread.
TierCheck checkTier(FocusedField& field);

}  // namespace tessaly
