#include "platform/jsc/JSContext.h"

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstring>

#include "platform/foundation/Text.h"

namespace platform::jsc {
namespace fdn = platform::foundation;

namespace {

// Evaluated into every context before anything else. The engine's string calls convert through
// UTF-8, which drops lone surrogates, so strings cross as Uint16Array code units instead, and
// structured values as JSON text (where JSON.stringify writes lone surrogates as \u escapes).
// The builtins are captured here so that a script replacing JSON or String cannot reach them.
constexpr const char* kHelpers = R"JS((function () {
  const stringify = JSON.stringify;
  const fromCharCode = String.fromCharCode;
  const apply = Reflect.apply;
  const toStringOf = String;
  const U16 = Uint16Array;
  const noBigInt = (key, value) => (typeof value === 'bigint' ? Number(value) : value);
  return [
    function fromUnits(units) {
      let text = '';
      for (let i = 0; i < units.length; i += 4096) text += apply(fromCharCode, null, units.subarray(i, i + 4096));
      return text;
    },
    function toUnits(value) {
      let text;
      try { text = typeof value === 'string' ? value : toStringOf(value); } catch (e) { return null; }
      const units = new U16(text.length);
      for (let i = 0; i < text.length; i++) units[i] = text.charCodeAt(i);
      return units;
    },
    function toJSON(value) {
      try { return stringify(value, noBigInt); } catch (e) { return undefined; }
    },
    function setKey(object, key, value) { object[key] = value; },
    function callWith(fn, receiver, ...args) { return apply(fn, receiver, args); },
  ];
})())JS";

JSCValue* helperAt(JSCValue* array, unsigned index) {
  return jsc_value_object_get_property_at_index(array, index);
}

std::string takeString(char* text) {
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

bool isPlainASCII(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80 || c == 0) return false;
  return true;
}

}  // namespace

std::shared_ptr<JSContext> JSContext::make() {
  std::shared_ptr<JSContext> context(new JSContext());
  context->install();
  return context;
}

namespace {
// WebKit's side of the process must be set up before the first script context: a context made
// first leaves every later web view of the process without its web process (pages never load,
// evaluations never answer). Asking for the default web context once does that setup; without a
// display there are no web views to protect, and WebKit can't be set up.
JSCContext* newContext() {
  static const bool webKitReady = gtk_init_check(nullptr, nullptr) && webkit_web_context_get_default();
  (void)webKitReady;
  return jsc_context_new();
}
}  // namespace

JSContext::JSContext() : context_(newContext()) {}

void JSContext::install() {
  jsc_context_push_exception_handler(context_, &JSContext::onException, this, nullptr);
  JSCValue* helpers = jsc_context_evaluate(context_, kHelpers, -1);
  fromUnits_ = helperAt(helpers, 0);
  toUnits_ = helperAt(helpers, 1);
  toJSON_ = helperAt(helpers, 2);
  setKey_ = helperAt(helpers, 3);
  callWith_ = helperAt(helpers, 4);
  g_object_unref(helpers);
}

JSContext::~JSContext() {
  for (JSCValue* helper : {fromUnits_, toUnits_, toJSON_, setKey_, callWith_})
    if (helper) g_object_unref(helper);
  // The handler points at this object; nothing may reach it once we are gone.
  jsc_context_pop_exception_handler(context_);
  g_object_unref(context_);
}

void JSContext::onException(JSCContext*, JSCException* exception, void* self) {
  auto* context = static_cast<JSContext*>(self);
  // Reading an exception (its name, message, string conversion) may itself throw, and the
  // engine reports those through this handler too, while we are still in it. They are not
  // script exceptions of their own, so they are dropped.
  if (context->inHandler_) return;
  context->inHandler_ = true;
  JSException report;
  if (char* text = jsc_exception_to_string(exception)) {
    report.text = text;
    g_free(text);
  }
  if (const char* uri = jsc_exception_get_source_uri(exception)) report.sourceURL = uri;
  report.line = jsc_exception_get_line_number(exception);
  context->raised_ = true;
  if (context->handler_)
    context->handler_(*context, report);
  else
    context->exception_ = report;
  context->inHandler_ = false;
}

void JSContext::raiseTypeError(const std::string& message) {
  // Raised before any call is made, so no call is marked as having thrown.
  JSException report{"TypeError: " + message, {}, 0};
  if (handler_)
    handler_(*this, report);
  else
    exception_ = report;
}

void JSContext::setExceptionHandler(ExceptionHandler handler) { handler_ = std::move(handler); }

JSValue JSContext::wrap(JSCValue* value) {
  if (!value) value = jsc_value_new_undefined(context_);
  return JSValue(shared_from_this(), value);
}

std::optional<JSValue> JSContext::evaluateScript(std::string_view script, const std::string& sourceURL) {
  ExceptionScope scope(*this);
  JSCValue* result =
      jsc_context_evaluate_with_source_uri(context_, script.data(), static_cast<gssize>(script.size()),
                                           sourceURL.empty() ? nullptr : sourceURL.c_str(), 1);
  if (scope.threw() || !result) {
    if (result) g_object_unref(result);
    return std::nullopt;
  }
  return wrap(result);
}

JSValue JSContext::globalObject() { return wrap(jsc_context_get_global_object(context_)); }
JSValue JSContext::undefinedValue() { return wrap(jsc_value_new_undefined(context_)); }
JSValue JSContext::nullValue() { return wrap(jsc_value_new_null(context_)); }
JSValue JSContext::boolean(bool value) { return wrap(jsc_value_new_boolean(context_, value)); }
JSValue JSContext::number(double value) { return wrap(jsc_value_new_number(context_, value)); }
JSValue JSContext::newObject() { return wrap(jsc_value_new_object(context_, nullptr, nullptr)); }
JSValue JSContext::newArray() { return wrap(jsc_value_new_array(context_, G_TYPE_NONE)); }

JSValue JSContext::string(std::u16string_view text) {
  bool ascii = true;
  for (char16_t c : text)
    if (c >= 0x80 || c == 0) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string narrow(text.begin(), text.end());
    return wrap(jsc_value_new_string(context_, narrow.c_str()));
  }
  return stringFromUnits(text);
}

JSValue JSContext::stringFromUnits(std::u16string_view text) {
  JSCValue* units = jsc_value_new_typed_array(context_, JSC_TYPED_ARRAY_UINT16, text.size());
  if (!text.empty()) {
    gsize length = 0;
    void* data = jsc_value_typed_array_get_data(units, &length);
    std::memcpy(data, text.data(), text.size() * sizeof(char16_t));
  }
  JSCValue* args[] = {units};
  JSCValue* result = jsc_value_function_callv(fromUnits_, 1, args);
  g_object_unref(units);
  return wrap(result);
}

JSValue JSContext::stringFromWTF8(std::string_view text) {
  // Plain ASCII goes through the engine's own call; anything else as code units, which is exact
  // for lone surrogates (WTF-8) and for text that holds a NUL.
  if (isPlainASCII(text)) return wrap(jsc_value_new_string(context_, std::string(text).c_str()));
  return stringFromUnits(fdn::toUTF16(text));
}

JSValue JSContext::valueFromNative(const fdn::Value& value) {
  switch (value.type()) {
    case fdn::Value::Type::Null:
      return nullValue();
    case fdn::Value::Type::Bool:
      return boolean(*value.asBool());
    case fdn::Value::Type::Int:
      return number(static_cast<double>(*value.asInt()));
    case fdn::Value::Type::Double:
      return number(*value.asDouble());
    case fdn::Value::Type::String:
      return stringFromWTF8(*value.asString());
    case fdn::Value::Type::Array:
    case fdn::Value::Type::Object: {
      // One JSON parse builds a whole tree far faster than one engine call per member; JSON
      // writes lone surrogates as \u escapes, so nothing is lost on the way.
      if (auto json = fdn::serializeJSON(value); json && fdn::isStrictUTF8(*json)) {
        if (JSCValue* parsed = jsc_value_new_from_json(context_, json->c_str())) return wrap(parsed);
      }
      return valueFromNativeTree(value);
    }
  }
  return nullValue();
}

JSValue JSContext::valueFromNativeTree(const fdn::Value& value) {
  if (const fdn::Array* array = value.asArray()) {
    JSValue result = newArray();
    for (std::size_t i = 0; i < array->size(); ++i) {
      JSValue element = valueFromNative((*array)[i]);
      jsc_value_object_set_property_at_index(result.raw(), static_cast<guint>(i), element.raw());
    }
    return result;
  }
  if (const fdn::Object* object = value.asObject()) {
    JSValue result = newObject();
    for (const auto& [key, member] : *object) {
      JSValue element = valueFromNative(member);
      if (isPlainASCII(key)) {
        jsc_value_object_set_property(result.raw(), key.c_str(), element.raw());
      } else {
        JSValue name = stringFromWTF8(key);
        JSCValue* args[] = {result.raw(), name.raw(), element.raw()};
        if (JSCValue* done = jsc_value_function_callv(setKey_, 3, args)) g_object_unref(done);
      }
    }
    return result;
  }
  return valueFromNative(value);
}

JSValue JSContext::value(const JSArgument& argument) {
  if (const JSValue* script = argument.scriptValue()) return *script;
  if (const std::u16string* text = argument.text()) return string(*text);
  return valueFromNative(*argument.nativeValue());
}

namespace {
struct BlockBox {
  std::weak_ptr<JSContext> context;
  JSContext::Block block;
};
void dropBlock(gpointer data) { delete static_cast<BlockBox*>(data); }
}  // namespace

JSCValue* JSContext::callBlock(GPtrArray* arguments, void* data) {
  auto* box = static_cast<BlockBox*>(data);
  std::shared_ptr<JSContext> context = box->context.lock();
  if (!context || !box->block) return jsc_value_new_null(jsc_context_get_current());
  std::vector<JSValue> values;
  values.reserve(arguments ? arguments->len : 0);
  for (guint i = 0; arguments && i < arguments->len; ++i)
    values.push_back(context->wrap(JSC_VALUE(g_object_ref(g_ptr_array_index(arguments, i)))));
  try {
    JSValue result = context->value(box->block(values));
    // The engine takes over the reference we return.
    return JSC_VALUE(g_object_ref(result.raw()));
  } catch (...) {
    // Nothing may unwind through the engine's frames.
    return jsc_value_new_null(context->context_);
  }
}

JSValue JSContext::function(const std::string& name, Block block) {
  auto* box = new BlockBox{weak_from_this(), std::move(block)};
  return wrap(jsc_value_new_function_variadic(context_, name.empty() ? nullptr : name.c_str(),
                                              G_CALLBACK(&JSContext::callBlock), box, dropBlock,
                                              JSC_TYPE_VALUE));
}

std::optional<JSValue> JSContext::callChecked(JSCValue* function, JSCValue* receiver, bool asConstructor,
                                              const std::vector<JSArgument>& arguments) {
  std::vector<JSValue> values;
  values.reserve(arguments.size() + 2);
  if (receiver) {
    values.push_back(wrap(JSC_VALUE(g_object_ref(function))));
    values.push_back(wrap(JSC_VALUE(g_object_ref(receiver))));
  }
  for (const JSArgument& argument : arguments) values.push_back(value(argument));
  std::vector<JSCValue*> raw;
  raw.reserve(values.size());
  for (const JSValue& v : values) raw.push_back(v.raw());
  // An exception reported while this call runs belongs to it; calls nested inside it (through
  // native blocks) keep their own.
  ExceptionScope scope(*this);
  JSCValue* result = nullptr;
  if (receiver)
    result = jsc_value_function_callv(callWith_, static_cast<guint>(raw.size()), raw.data());
  else if (asConstructor)
    result = jsc_value_constructor_callv(function, static_cast<guint>(raw.size()), raw.data());
  else
    result = jsc_value_function_callv(function, static_cast<guint>(raw.size()), raw.data());
  if (scope.threw() || !result) {
    if (result) g_object_unref(result);
    return std::nullopt;
  }
  return wrap(result);
}

std::optional<std::u16string> JSContext::unitsOf(const JSValue& value) {
  JSCValue* args[] = {value.raw()};
  JSCValue* units = jsc_value_function_callv(toUnits_, 1, args);
  std::optional<std::u16string> text;
  if (units && jsc_value_is_typed_array(units)) {
    gsize length = 0;
    const auto* data = static_cast<const char16_t*>(jsc_value_typed_array_get_data(units, &length));
    text.emplace(data ? data : u"", data ? length : 0);
  }
  if (units) g_object_unref(units);
  return text;
}

std::optional<fdn::Value> JSContext::nativeFrom(const JSValue& value) {
  JSCValue* raw = value.raw();
  if (jsc_value_is_undefined(raw)) return std::nullopt;
  if (jsc_value_is_null(raw)) return fdn::Value();
  if (jsc_value_is_boolean(raw)) return fdn::Value(static_cast<bool>(jsc_value_to_boolean(raw)));
  if (jsc_value_is_number(raw)) {
    double number = jsc_value_to_double(raw);
    if (!std::isfinite(number)) return fdn::Value();  // as JSON writes them
    if (std::trunc(number) == number && number >= -9223372036854775808.0 && number < 9223372036854775808.0)
      return fdn::Value(static_cast<long long>(number));
    return fdn::Value(number);
  }
  if (jsc_value_is_string(raw)) {
    auto units = unitsOf(value);
    if (!units) return std::nullopt;
    return fdn::Value(fdn::fromUTF16(*units));
  }
  JSCValue* args[] = {raw};
  JSCValue* json = jsc_value_function_callv(toJSON_, 1, args);
  std::optional<fdn::Value> result;
  // JSON.stringify escapes lone surrogates, so its text converts to UTF-8 exactly.
  if (json && jsc_value_is_string(json)) result = fdn::parseJSON(takeString(jsc_value_to_string(json)));
  if (json) g_object_unref(json);
  return result;
}

}  // namespace platform::jsc
