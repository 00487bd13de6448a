#pragma once
// A script value of one JSContext, and the arguments that native code hands to scripts.
//
// Strings cross in both directions as UTF-16 without loss, lone surrogates included: the
// engine's own string calls go through UTF-8 and would drop them, so text travels as arrays of
// UTF-16 code units (or as JSON text, in which lone surrogates are \u escapes). Numbers become
// integers only after a range check.
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Json.h"

typedef struct _JSCValue JSCValue;

namespace platform::jsc {

class JSContext;
class JSArgument;

class JSValue {
 public:
  JSValue(const JSValue& other);
  JSValue(JSValue&& other) noexcept;
  JSValue& operator=(const JSValue& other);
  JSValue& operator=(JSValue&& other) noexcept;
  ~JSValue();

  // The value keeps its context alive.
  JSContext& context() const { return *context_; }

  bool isUndefined() const;
  bool isNull() const;
  bool isBoolean() const;
  bool isNumber() const;
  bool isString() const;
  // Objects include arrays and functions.
  bool isObject() const;
  bool isArray() const;
  bool isFunction() const;
  bool isConstructor() const;

  // The value's truth value, as the script's `if` sees it.
  bool toBool() const;
  // The value as a number (NaN when it is not one).
  double toDouble() const;
  // A number as an integer, truncated toward zero; absent for non-numbers, NaN and values
  // outside the 64-bit range.
  std::optional<std::int64_t> toInt64() const;
  // A string's UTF-16 code units, exactly. Other values get their string conversion; absent
  // when that conversion throws.
  std::optional<std::u16string> toString() const;

  // The context's standard conversion to a native value: objects become Objects, arrays
  // Arrays, strings WTF-8 strings (lone surrogates kept), integral numbers in range integers,
  // other numbers doubles, null null. Undefined, functions and symbols give absent at the top
  // and are left out inside (as members; as array elements they become null). Cyclic values and
  // values whose reading throws give absent.
  std::optional<foundation::Value> toObject() const;
  // An object's entries (an array's by index keys "0", "1", ...); absent for non-objects and
  // for objects that cannot be converted.
  std::optional<foundation::Object> toDictionary() const;
  // An array's elements converted as by toObject(); absent for non-arrays.
  std::optional<foundation::Array> toArray() const;

  // Property lookup (objectForKeyedSubscript). Undefined when the value has no such property,
  // and for undefined and null themselves. Never raises.
  JSValue property(std::string_view name) const;
  JSValue valueAtIndex(std::uint32_t index) const;
  bool hasProperty(std::string_view name) const;
  // Sets a property of an object; does nothing on other values.
  void setProperty(std::string_view name, const JSArgument& value) const;

  // Calls the value as a plain function (no receiver). Absent when the call threw (the
  // exception went to the context's exception handler) or the value is not a function (a
  // TypeError goes to the handler).
  std::optional<JSValue> call(const std::vector<JSArgument>& arguments = {}) const;
  // Calls the value with `new`. Absent as for call().
  std::optional<JSValue> construct(const std::vector<JSArgument>& arguments = {}) const;
  // Calls the named property as a method with this value as the receiver. Absent as for
  // call(); a missing or non-function property raises a TypeError through the handler.
  std::optional<JSValue> invokeMethod(std::string_view name,
                                      const std::vector<JSArgument>& arguments = {}) const;

  // The engine's value, for the context's own use.
  JSCValue* raw() const { return value_; }

 private:
  friend class JSContext;
  // Takes over one reference of `value`.
  JSValue(std::shared_ptr<JSContext> context, JSCValue* value);

  std::shared_ptr<JSContext> context_;
  JSCValue* value_ = nullptr;
};

// What native code can hand to a script: a native value (text, numbers, Booleans, lists, maps,
// the null marker), UTF-16 text, or a script value passed unchanged.
class JSArgument {
 public:
  JSArgument(JSValue value) : v_(std::move(value)) {}
  JSArgument(std::u16string text) : v_(std::move(text)) {}
  JSArgument(std::u16string_view text) : v_(std::u16string(text)) {}
  JSArgument(const char16_t* text) : v_(std::u16string(text)) {}
  template <class T>
  requires std::constructible_from<foundation::Value, T> JSArgument(T&& value)
      : v_(foundation::Value(std::forward<T>(value))) {}

  const JSValue* scriptValue() const { return std::get_if<JSValue>(&v_); }
  const std::u16string* text() const { return std::get_if<std::u16string>(&v_); }
  const foundation::Value* nativeValue() const { return std::get_if<foundation::Value>(&v_); }

 private:
  std::variant<foundation::Value, std::u16string, JSValue> v_;
};

}  // namespace platform::jsc
