#pragma once
// The native side of the sentence-store script (the bundle resource runtime/sentence-store.js).
//
// The script keeps every-app checking's per-field state: which sentences need checking, which
// answers belong to which sentence, what was remembered for a field that lost focus, which
// suggestions to show and their usage-event properties. This class loads it into a script
// context of its own, makes its one store object, hands out tokens for Accessibility elements,
// asks the script which pages are on screen, cuts texts into sentence spans and turns the
// script's answers into native values. The checking logic is the script's.
//
// Main thread only. Releasing the store releases the context and the script's whole state.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ElementTokens.h"
#include "Suggestion.h"
#include "platform/ax/AXUIElement.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Json.h"
#include "platform/jsc/JSContext.h"
#include "platform/jsc/JSValue.h"

namespace tessaly {

class SentenceStore {
 public:
  using Log = std::function<void(const std::string&)>;
  using JSValue = platform::jsc::JSValue;
  using JSArgument = platform::jsc::JSArgument;
  using Frame = std::function<std::optional<platform::foundation::CGRect>(std::int64_t page)>;
  using Tokens = ElementTokens<platform::ax::AXUIElement>;

  // Why the store could not be made. The application cannot check without its script, and a
  // missing or broken script is a fault of the bundle.
  enum class LoadFailure { missing, didntLoad };
  // The message for each failure: "runtime/sentence-store.js is missing from the app" and
  // "runtime/sentence-store.js didn't load".
  static const char* message(LoadFailure failure);

  // Loads the script from the main bundle and builds the store object. `log` gets one line per
  // uncaught script exception. On failure the message goes to the system log and the result is
  // nullptr (`failure`, when given, says which).
  static std::shared_ptr<SentenceStore> make(Log log, LoadFailure* failure = nullptr);

  SentenceStore(const SentenceStore&) = delete;
  SentenceStore& operator=(const SentenceStore&) = delete;

  // ---- Element tokens ----
  // The element's token: the token of the first entry whose element is equal (CFEqual), else the
  // next one (the first is 1). Tokens are never reused.
  std::int64_t token(const platform::ax::AXUIElement& element) { return tokens_.token(element); }
  // Drops every entry whose token is not in `keep`; the kept entries keep their order.
  void keepTokens(const std::set<std::int64_t>& keep) { tokens_.keepTokens(keep); }
  // The token table: (element, token) pairs in the order of issue.
  const std::vector<Tokens::Entry>& tokens() const { return tokens_.entries(); }
  // The element of the first entry with `token`, if any.
  std::optional<platform::ax::AXUIElement> element(std::int64_t token) const {
    return tokens_.element(token);
  }

  // ---- Script calls ----
  // Calls the store object's method `method` with the store object as receiver. Absent when the
  // call threw (one log line) or the method is missing (one log line).
  std::optional<JSValue> invoke(const std::string& method, const std::vector<JSArgument>& arguments = {});
  // Calls `QIVSentenceStore[name]` as a plain function. Absent when there is no such property,
  // or when the call threw.
  std::optional<JSValue> callApi(const std::string& name, const std::vector<JSArgument>& arguments = {});
  // The truth value of the store object's property; an absent property is false.
  bool flag(const std::string& name);
  void setFlag(const std::string& name, bool value);

  // Asks the script which of `count` pages (0 to count - 1) show in `view`, at most `max` of
  // them. `frame` gives a page's rectangle (same coordinate space as `view`) or nothing; the
  // script may call it any number of times during this call, and a script that keeps the
  // function gets null from it afterwards.
  std::vector<std::int64_t> pagesOnScreen(std::int64_t count, platform::foundation::CGRect view,
                                          std::int64_t max, Frame frame);

  // The suggestion lists of one build: the field's, and one list per other page by index.
  struct Built {
    std::vector<Suggestion> field;
    std::vector<std::vector<Suggestion>> pages;
  };
  // Calls the store's `build` with `options` and converts its answer: "field" and each entry of
  // "pages" through suggestion() (a missing or non-array list is empty). A long text's answer is
  // large and most rebuilds get the same one again (the field re-reported, answers that found
  // nothing new), so the last conversion is kept and given again while the answer's JSON text
  // is the same.
  const Built& built(const platform::foundation::Object& options);

  // ---- Conversions ----
  // The sentence spans of a text, one [start, end] (UTF-16 units, end exclusive) per sentence in
  // text order; spaces and line ends after a sentence belong to no span. Empty for an empty text.
  static platform::foundation::Array spans(std::u16string_view text);
  // An object's entries with text keys; empty for anything else.
  static platform::foundation::Object dictionary(const std::optional<JSValue>& value);
  // An array's numbers (and Booleans as 1 and 0), truncated toward zero, in order; other
  // elements and numbers outside the 64-bit range are skipped. Empty for anything else.
  static std::vector<std::int64_t> ints(const std::optional<JSValue>& value);
  // One converted element of a "field" or "pages" list; absent without a text "id" and numeric
  // "start" and "length".
  static std::optional<Suggestion> suggestion(const platform::foundation::Value& value);

  // The script context, for tests and for building script values.
  platform::jsc::JSContext& context() { return *context_; }

 private:
  SentenceStore() = default;
  // The script's JSON text of a value (JSON.stringify); absent for values without one
  // (undefined, functions) and when the conversion threw.
  std::optional<std::u16string> jsonText(const std::optional<JSValue>& value);

  std::shared_ptr<platform::jsc::JSContext> context_;
  std::optional<JSValue> api_;
  std::optional<JSValue> store_;
  std::optional<JSValue> stringify_;
  Tokens tokens_;
  std::optional<std::u16string> builtJSON_;
  Built built_;
};

}  // namespace tessaly
