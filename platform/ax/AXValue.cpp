/*
 * Reads a tagged value back as one requested type, answering empty on a mismatch instead of
 * throwing; only the numeric reads convert between types.
 */
#include "platform/ax/AXValue.h"

#include <cmath>

namespace platform::ax {

std::optional<std::int64_t> Value::integer() const {
  if (auto i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto d = std::get_if<double>(&v_)) {
    // Casting a double beyond the 64-bit range is undefined, so the bounds sit just inside 2^63
    // (about 9.223e18). 3.0 gives 3; 3.5 gives nothing.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9.2e18 && *d <= 9.2e18)
      return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> Value::number() const {
  // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
  if (auto i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

std::optional<bool> Value::boolean() const {
  // Numbers don't convert: an integer 1 gives nothing here.
  if (auto b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  auto d = dictionary();
  if (!d) return nullptr;
  // A linear scan, so the first of duplicate keys wins. The pointer aims into this value's own
  // storage and dangles once the dictionary is changed or destroyed.
  for (auto& [k, v] : *d)
    if (k == key) return &v;
  return nullptr;
}

std::optional<AXValueType> Value::valueType() const {
  // Relies on Kind listing its names in the variant's order, since kind() casts the index.
  switch (kind()) {
    case Kind::point:
      return AXValueType::CGPoint;
    case Kind::size:
      return AXValueType::CGSize;
    case Kind::rect:
      return AXValueType::CGRect;
    case Kind::range:
      return AXValueType::CFRange;
    default:
      return std::nullopt;
  }
}

std::optional<CGPoint> Value::point() const {
  if (auto p = std::get_if<CGPoint>(&v_)) return *p;
  return std::nullopt;
}
std::optional<CGSize> Value::size() const {
  if (auto p = std::get_if<CGSize>(&v_)) return *p;
  return std::nullopt;
}
std::optional<CGRect> Value::rect() const {
  if (auto p = std::get_if<CGRect>(&v_)) return *p;
  return std::nullopt;
}
std::optional<CFRange> Value::range() const {
  if (auto p = std::get_if<CFRange>(&v_)) return *p;
  return std::nullopt;
}

std::optional<Value> AXValueCreate(CGPoint point) { return Value(point); }
std::optional<Value> AXValueCreate(CGSize size) { return Value(size); }
std::optional<Value> AXValueCreate(CGRect rect) { return Value(rect); }
std::optional<Value> AXValueCreate(CFRange range) { return Value(range); }

}  // namespace platform::ax
