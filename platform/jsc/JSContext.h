#pragma once
// The script context: one JavaScriptCore context in a virtual machine of its own, with an
// exception handler, value construction and native callbacks.
//
// Main thread only. A context lives as long as its owner or any value of it is held.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/jsc/JSValue.h"

typedef struct _JSCContext JSCContext;
typedef struct _JSCException JSCException;
typedef struct _GPtrArray GPtrArray;

namespace platform::jsc {

// One uncaught script exception as the handler sees it.
struct JSException {
  // The exception value's string conversion; absent when there is no value or converting it
  // threw.
  std::optional<std::string> text;
  std::string sourceURL;
  unsigned line = 0;
};

class JSContext : public std::enable_shared_from_this<JSContext> {
 public:
  using ExceptionHandler = std::function<void(JSContext& context, const JSException& exception)>;
  // A native function the script can call. Its arguments are the call's arguments; what it
  // gives goes back to the script (a native null becomes the script's null).
  using Block = std::function<JSArgument(const std::vector<JSValue>& arguments)>;

  // A new context in a new virtual machine.
  static std::shared_ptr<JSContext> make();
  ~JSContext();
  JSContext(const JSContext&) = delete;
  JSContext& operator=(const JSContext&) = delete;

  // Called once for every uncaught exception of a script call, evaluation or conversion made
  // through this context. With a handler the exception is not kept on the context; without one
  // it is kept as exception() (the platform's default).
  void setExceptionHandler(ExceptionHandler handler);
  const std::optional<JSException>& exception() const { return exception_; }
  void clearException() { exception_.reset(); }

  // Evaluates a script (UTF-8 text). `sourceURL` names it in exceptions and stack traces.
  // Absent when the evaluation threw.
  std::optional<JSValue> evaluateScript(std::string_view script, const std::string& sourceURL = {});

  JSValue globalObject();
  JSValue undefinedValue();
  JSValue nullValue();
  JSValue boolean(bool value);
  JSValue number(double value);
  JSValue string(std::u16string_view text);
  JSValue newObject();
  JSValue newArray();
  // The standard conversion of an argument: text to strings, integers and doubles to numbers,
  // Booleans to booleans, lists to arrays, maps to plain objects, the null marker to null, a
  // script value unchanged.
  JSValue value(const JSArgument& argument);
  // Wraps a native block as a script function named `name`.
  JSValue function(const std::string& name, Block block);

  // Raises a TypeError with `message` through the exception handler, as the engine would.
  void raiseTypeError(const std::string& message);

  // The engine's context, for this layer's own use.
  JSCContext* raw() const { return context_; }

 private:
  friend class JSValue;
  // Tells whether the engine reported an exception while it was alive. Scopes nest: an
  // exception inside a native block called during a call belongs to the block's own calls.
  class ExceptionScope {
   public:
    explicit ExceptionScope(JSContext& context) : context_(context), saved_(context.raised_) {
      context.raised_ = false;
    }
    ~ExceptionScope() { context_.raised_ = saved_; }
    bool threw() const { return context_.raised_; }

   private:
    JSContext& context_;
    bool saved_;
  };

  JSContext();
  void install();
  JSValue wrap(JSCValue* value);  // takes over the reference
  JSValue valueFromNative(const foundation::Value& value);
  JSValue valueFromNativeTree(const foundation::Value& value);
  JSValue stringFromWTF8(std::string_view text);
  JSValue stringFromUnits(std::u16string_view text);
  std::optional<std::u16string> unitsOf(const JSValue& value);
  std::optional<foundation::Value> nativeFrom(const JSValue& value);
  std::optional<JSValue> callChecked(JSCValue* function, JSCValue* receiver, bool asConstructor,
                                     const std::vector<JSArgument>& arguments);
  static void onException(JSCContext* context, JSCException* exception, void* self);
  static JSCValue* callBlock(GPtrArray* arguments, void* box);

  JSCContext* context_ = nullptr;
  // Helpers of this layer, evaluated before any other script: the lossless string paths and the
  // JSON conversion. Kept here, not on the global object, so scripts can neither see nor
  // replace them.
  JSCValue* fromUnits_ = nullptr;
  JSCValue* toUnits_ = nullptr;
  JSCValue* toJSON_ = nullptr;
  JSCValue* setKey_ = nullptr;
  JSCValue* callWith_ = nullptr;
  ExceptionHandler handler_;
  std::optional<JSException> exception_;
  bool inHandler_ = false;
  bool raised_ = false;
};

}  // namespace platform::jsc
