#pragma once
// Values that Accessibility requests take and give: the platform's type-tagged objects (text,
// numbers, Booleans, wrapped points/sizes/rectangles/ranges, elements, lists, URLs, text
// markers, attributed text and dictionaries), as one small variant.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/ax/AXUIElement.h"
#include "platform/foundation/Geometry.h"

namespace platform::ax {

using foundation::CFRange;
using foundation::CGPoint;
using foundation::CGRect;
using foundation::CGSize;

namespace detail {
struct MarkerAccess;
}

// An opaque position in an element's text. It carries no offset the caller may read; it is only
// handed back to the element it came from.
class TextMarker {
 public:
  friend bool operator==(const TextMarker&, const TextMarker&) = default;

 private:
  std::uint64_t domain_ = 0;
  std::int64_t position_ = 0;
  friend struct detail::MarkerAccess;
};

// An opaque range between two text markers.
class TextMarkerRange {
 public:
  friend bool operator==(const TextMarkerRange&, const TextMarkerRange&) = default;

 private:
  TextMarker start_;
  TextMarker end_;
  friend struct detail::MarkerAccess;
};

class Value;
using Array = std::vector<Value>;
// A dictionary keeps its keys in the order they were given.
using Dictionary = std::vector<std::pair<std::string, Value>>;

// A URL value: its absolute string.
struct URLValue {
  std::u16string absoluteString;
  friend bool operator==(const URLValue&, const URLValue&) = default;
};

// Attributed text: the string and its attribute runs, in order and without gaps.
struct AttributedString {
  struct Run {
    CFRange range;
    Dictionary attributes;
  };
  std::u16string string;
  std::vector<Run> runs;
};

enum class AXValueType { CGPoint, CGSize, CGRect, CFRange };

class Value {
 public:
  enum class Kind {
    string,
    integer,
    real,
    boolean,
    point,
    size,
    rect,
    range,
    element,
    array,
    url,
    textMarker,
    textMarkerRange,
    attributedString,
    dictionary
  };

  Value(std::u16string s) : v_(std::move(s)) {}
  Value(const char16_t* s) : v_(std::u16string(s)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(double d) : v_(d) {}
  Value(bool b) : v_(b) {}
  Value(CGPoint p) : v_(p) {}
  Value(CGSize s) : v_(s) {}
  Value(CGRect r) : v_(r) {}
  Value(CFRange r) : v_(r) {}
  Value(AXUIElement e) : v_(std::move(e)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(URLValue u) : v_(std::move(u)) {}
  Value(TextMarker m) : v_(m) {}
  Value(TextMarkerRange r) : v_(r) {}
  Value(AttributedString s) : v_(std::move(s)) {}
  Value(Dictionary d) : v_(std::move(d)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Typed reads: absent when the value is of another type.
  const std::u16string* string() const { return std::get_if<std::u16string>(&v_); }
  // An integer; a real only when it is integral and in range (as a number bridges to Int).
  std::optional<std::int64_t> integer() const;
  // Any number as a double.
  std::optional<double> number() const;
  std::optional<bool> boolean() const;
  const AXUIElement* element() const { return std::get_if<AXUIElement>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  const URLValue* url() const { return std::get_if<URLValue>(&v_); }
  const TextMarker* textMarker() const { return std::get_if<TextMarker>(&v_); }
  const TextMarkerRange* textMarkerRange() const { return std::get_if<TextMarkerRange>(&v_); }
  const AttributedString* attributedString() const { return std::get_if<AttributedString>(&v_); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&v_); }
  // The key's value in a dictionary value.
  const Value* find(std::string_view key) const;

  // The wrapped geometry value's type, absent for values that wrap none (AXValueGetType).
  std::optional<AXValueType> valueType() const;
  // AXValueGetValue for each wrapped type: absent when the value wraps another type.
  std::optional<CGPoint> point() const;
  std::optional<CGSize> size() const;
  std::optional<CGRect> rect() const;
  std::optional<CFRange> range() const;

 private:
  std::variant<std::u16string, std::int64_t, double, bool, CGPoint, CGSize, CGRect, CFRange, AXUIElement,
               Array, URLValue, TextMarker, TextMarkerRange, AttributedString, Dictionary>
      v_;
};

// AXValueCreate for the wrapped types. Callers test the result, as the platform's creation may
// fail; here it always succeeds.
std::optional<Value> AXValueCreate(CGPoint point);
std::optional<Value> AXValueCreate(CGSize size);
std::optional<Value> AXValueCreate(CGRect rect);
std::optional<Value> AXValueCreate(CFRange range);

}  // namespace platform::ax
