#pragma once
// JSON serialisation as the system expects it of Foundation: Booleans stay apart from numbers,
// integers from doubles; lone surrogates round-trip through \u escapes (strings are WTF-8, see
// Text.h); parsing never throws and never crashes on any input.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::foundation {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

class Value {
 public:
  enum class Type { Null, Bool, Int, Double, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(unsigned i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(std::int64_t{i}) {}
  Value(long long i) : v_(std::int64_t{i}) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInt() const { return type() == Type::Int; }
  bool isDouble() const { return type() == Type::Double; }
  bool isNumber() const { return isInt() || isDouble(); }
  bool isString() const { return type() == Type::String; }
  bool isArray() const { return type() == Type::Array; }
  bool isObject() const { return type() == Type::Object; }

  // Typed reads: absent (nullptr / nullopt) when the value has another type.
  std::optional<bool> asBool() const;
  // Integers; a double only when it is integral and within the 64-bit range. Booleans never.
  std::optional<std::int64_t> asInt() const;
  // Any number as a double. Booleans never.
  std::optional<double> asDouble() const;
  const std::string* asString() const;
  const Array* asArray() const;
  const Object* asObject() const;
  // Mutable access; copies a shared array/object first so other holders are unaffected.
  Array* mutableArray();
  Object* mutableObject();

  // Member of an object; nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const;
  // Shorthands for object members of one type.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>>
      v_;
};

// Parses one JSON document (RFC 8259; surrounding white space allowed). Absent on any error.
// Numbers without fraction or exponent that fit 64 bits are integers, all others doubles.
// Nesting deeper than 512 levels is an error, never a stack overflow.
// Strings must be UTF-8 (raw WTF-8 surrogates are kept); bytes that form no character make the
// document an error. A number too large for a double (1e400) is an error; one too small is 0.
std::optional<Value> parseJSON(std::string_view text);

struct JSONOptions {
  bool sortedKeys = true;     // objects are maps, so keys are always sorted
  bool prettyPrinted = false;
};
// Serialises compactly. Absent when the value holds a double that is NaN or infinite, or is
// nested deeper than 512 levels. An integral double keeps a fraction ("3.0") so that it reads
// back as a double; broken bytes in a string are written as \ufffd, U+2028/2029 as escapes.
// Strings: ", \ and control characters escaped; lone surrogates as \uXXXX; "/" left as it is.
std::optional<std::string> serializeJSON(const Value& value, JSONOptions options = {});

}  // namespace platform::foundation
