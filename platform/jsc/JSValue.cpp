/*
 * Each JSValue is an owning handle that pairs one counted engine reference with a shared hold on
 * the context it came from. Type tests and number reads go straight to the engine, while text,
 * native trees and calls are handed to the context. Property access runs inside an ExceptionScope,
 * because a getter or setter can execute script, and calls first check that the value is callable.
 * A moved-from handle has neither value nor context, so it may only be destroyed or assigned to.
 */
#include "platform/jsc/JSValue.h"

#include <jsc/jsc.h>

#include <cmath>

#include "platform/jsc/JSContext.h"

namespace platform::jsc {
namespace fdn = platform::foundation;

// Adopts the caller's reference without adding one, so the destructor's release is the matching
// one.
JSValue::JSValue(std::shared_ptr<JSContext> context, JSCValue* value)
    : context_(std::move(context)), value_(value) {}

JSValue::JSValue(const JSValue& other) : context_(other.context_), value_(other.value_) {
  if (value_) g_object_ref(value_);
}

JSValue::JSValue(JSValue&& other) noexcept : context_(std::move(other.context_)), value_(other.value_) {
  other.value_ = nullptr;
}

JSValue& JSValue::operator=(const JSValue& other) {
  if (this != &other) {
    // The copy takes its own reference first, and the move then releases the old value and leaves
    // the copy empty.
    JSValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JSValue& JSValue::operator=(JSValue&& other) noexcept {
  if (this != &other) {
    if (value_) g_object_unref(value_);
    // The engine value goes first: it must never outlive the context that made it.
    value_ = other.value_;
    other.value_ = nullptr;
    context_ = std::move(other.context_);
  }
  return *this;
}

JSValue::~JSValue() {
  // The context member is destroyed after this body, so the value is released while its context
  // still exists.
  if (value_) g_object_unref(value_);
}

bool JSValue::isUndefined() const { return jsc_value_is_undefined(value_); }
bool JSValue::isNull() const { return jsc_value_is_null(value_); }
bool JSValue::isBoolean() const { return jsc_value_is_boolean(value_); }
bool JSValue::isNumber() const { return jsc_value_is_number(value_); }
bool JSValue::isString() const { return jsc_value_is_string(value_); }
bool JSValue::isObject() const { return jsc_value_is_object(value_); }
bool JSValue::isArray() const { return jsc_value_is_array(value_); }
bool JSValue::isFunction() const { return jsc_value_is_function(value_); }
bool JSValue::isConstructor() const { return jsc_value_is_constructor(value_); }

bool JSValue::toBool() const { return jsc_value_to_boolean(value_); }

// The type test stops the engine from coercing: the string "5" gives NaN here, not 5.
double JSValue::toDouble() const { return isNumber() ? jsc_value_to_double(value_) : NAN; }

std::optional<std::int64_t> JSValue::toInt64() const {
  if (!isNumber()) return std::nullopt;
  // Truncation comes before the range check, so 2.9 gives 2 and -2.9 gives -2. NaN fails both
  // comparisons and is refused with the out-of-range values; -2^63 is accepted, 2^63 is not.
  double number = std::trunc(jsc_value_to_double(value_));
  // 2^63 is exactly representable; every double below it in magnitude converts safely.
  if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

std::optional<std::u16string> JSValue::toString() const { return context_->unitsOf(*this); }

std::optional<fdn::Value> JSValue::toObject() const { return context_->nativeFrom(*this); }

std::optional<fdn::Object> JSValue::toDictionary() const {
  if (!isObject()) return std::nullopt;
  auto native = toObject();
  if (!native) return std::nullopt;
  if (const fdn::Object* object = native->asObject()) return *object;
  if (const fdn::Array* array = native->asArray()) {
    // An array such as ["a", "b"] becomes {"0": "a", "1": "b"}.
    fdn::Object byIndex;
    for (std::size_t i = 0; i < array->size(); ++i) byIndex.emplace(std::to_string(i), (*array)[i]);
    return byIndex;
  }
  return std::nullopt;
}

std::optional<fdn::Array> JSValue::toArray() const {
  if (!isArray()) return std::nullopt;
  auto native = toObject();
  if (!native || !native->asArray()) return std::nullopt;
  return *native->asArray();
}

JSValue JSValue::property(std::string_view name) const {
  // Reading a property of undefined or null raises; the platform's subscript gives undefined.
  if (isUndefined() || isNull()) return context_->undefinedValue();
  // A getter that throws reports through the handler and reads as undefined.
  JSContext::ExceptionScope scope(*context_);
  // The engine needs a terminated string, which a string_view does not promise, hence the
  // temporary; a name with an embedded NUL is cut there.
  return context_->wrap(jsc_value_object_get_property(value_, std::string(name).c_str()));
}

JSValue JSValue::valueAtIndex(std::uint32_t index) const {
  if (isUndefined() || isNull()) return context_->undefinedValue();
  // When the scope ends it puts back the flag saved on entry, so a throwing getter is not mistaken
  // for a failure of an enclosing call.
  JSContext::ExceptionScope scope(*context_);
  return context_->wrap(jsc_value_object_get_property_at_index(value_, index));
}

bool JSValue::hasProperty(std::string_view name) const {
  // Primitives answer false without asking the engine, even for names property() can read, such as
  // a string's length.
  if (!isObject()) return false;
  JSContext::ExceptionScope scope(*context_);
  return jsc_value_object_has_property(value_, std::string(name).c_str());
}

void JSValue::setProperty(std::string_view name, const JSArgument& value) const {
  if (!isObject()) return;
  // Converted before the scope opens, so the scope covers only the assignment and any setter it
  // runs.
  JSValue converted = context_->value(value);
  JSContext::ExceptionScope scope(*context_);
  jsc_value_object_set_property(value_, std::string(name).c_str(), converted.raw());
}

std::optional<JSValue> JSValue::call(const std::vector<JSArgument>& arguments) const {
  if (!isFunction()) {
    context_->raiseTypeError("value is not a function");
    return std::nullopt;
  }
  return context_->callChecked(value_, nullptr, false, arguments);
}

std::optional<JSValue> JSValue::construct(const std::vector<JSArgument>& arguments) const {
  if (!isConstructor()) {
    context_->raiseTypeError("value is not a constructor");
    return std::nullopt;
  }
  return context_->callChecked(value_, nullptr, true, arguments);
}

std::optional<JSValue> JSValue::invokeMethod(std::string_view name,
                                             const std::vector<JSArgument>& arguments) const {
  // A missing member, an undefined or null receiver and a throwing getter all come back as
  // undefined and end in the TypeError below; the getter's own exception has been reported by
  // then.
  JSValue method = property(name);
  if (!method.isFunction()) {
    context_->raiseTypeError(std::string(name) + " is not a function");
    return std::nullopt;
  }
  // Passing this value as receiver makes it the method's `this`, which call() leaves out. The
  // local handle keeps the function referenced during the call, even if the script replaces the
  // property.
  return context_->callChecked(method.raw(), value_, false, arguments);
}

}  // namespace platform::jsc
