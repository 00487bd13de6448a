/*
 * Hosts a bundled script in a JavaScript context and gives the C++ side typed access to the
 * sentence store it defines. make runs the script and hands out a store only when both the
 * script's API object and its store object exist; the later calls go through these two. Answers
 * come back as integers, dictionaries or JSON text, and built parses that text into suggestion
 * lists that it caches. Answers of the wrong shape turn into empty results, while script
 * exceptions go to the log passed to make. Sentence ranges are found apart from the script, with
 * ICU.
 */
#include "SentenceStore.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace fdn = platform::foundation;
using platform::jsc::JSContext;
using platform::jsc::JSException;

namespace {

constexpr const char* kLogPrefix = "[every-app] sentence store: ";

// file:// URL of a local path, percent-encoding every byte outside the unreserved set, so the
// engine names the script the way every other URL of the application does.
std::string fileURL(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  // The bytes must be unsigned: a negative char would make the shift below index before the start
  // of the digit table.
  for (unsigned char c : path.string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      // High half first, then low: a space (0x20) gives "%20", and a two-byte UTF-8 letter such as
      // C3 A9 gives "%C3%A9".
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

// A number as a 64-bit integer, truncated toward zero, only when it fits; Booleans count as 1 and
// 0, as number objects do.
std::optional<std::int64_t> wholeNumber(const fdn::Value& value) {
  if (auto b = value.asBool()) return *b ? 1 : 0;
  if (value.isInt()) return value.asInt();
  if (auto d = value.asDouble()) {
    double t = std::trunc(*d);
    // The upper bound is exclusive because 2^63 is a double but doesn't fit, and casting it would
    // be undefined. NaN fails both comparisons. Thus 2.9 gives 2, -2.9 gives -2, and 1e19 gives
    // nothing.
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) return static_cast<std::int64_t>(t);
  }
  return std::nullopt;
}

// A missing key and a value that isn't a string both read as empty text, so the caller can't tell
// them apart.
std::u16string textOf(const fdn::Object& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return {};
  const std::string* text = found->second.asString();
  return text ? fdn::toUTF16(*text) : std::u16string();
}

}  // namespace

const char* SentenceStore::message(LoadFailure failure) {
  switch (failure) {
    case LoadFailure::missing:
      return "runtime/sentence-store.js is missing from the app";
    case LoadFailure::didntLoad:
      return "runtime/sentence-store.js didn't load";
  }
  return "";
}

// Returns null on failure, with the reason in the system log and in *failure if the caller passed
// one; *failure is not touched on success.
std::shared_ptr<SentenceStore> SentenceStore::make(Log log, LoadFailure* failure) {
  auto fail = [&](LoadFailure why) -> std::shared_ptr<SentenceStore> {
    fdn::systemLog(message(why));
    if (failure) *failure = why;
    return nullptr;
  };

  auto path = fdn::Bundle::main().url("sentence-store", "js", "runtime");
  if (!path) return fail(LoadFailure::missing);
  auto script = fdn::files::read(*path);
  // An unreadable file or one that isn't strict UTF-8 is reported as missing too, which leaves
  // didntLoad for a script that was run but gave no usable store.
  if (!script || !fdn::isStrictUTF8(*script)) return fail(LoadFailure::missing);

  std::shared_ptr<SentenceStore> store(new SentenceStore());
  store->context_ = JSContext::make();
  // Installed before the script is evaluated, so exceptions thrown while it loads are logged as
  // well.
  store->context_->setExceptionHandler([log = std::move(log)](JSContext&, const JSException& exception) {
    if (!log) return;
    // One line per exception: a message with line breaks must not start lines of its own.
    log(kLogPrefix + (exception.text ? fdn::escapeControl(*exception.text) : std::string("error")));
  });
  (void)store->context_->evaluateScript(*script, fileURL(*path));

  // The result of the evaluation is ignored; what counts is whether the script left its global
  // object with a working constructor.
  JSValue api = store->context_->globalObject().property("QIVSentenceStore");
  std::optional<JSValue> made;
  if (!api.isUndefined()) {
    JSValue constructor = api.property("SentenceStore");
    if (!constructor.isUndefined()) made = constructor.construct();
  }
  if (!api.isObject() || !made || !made->isObject()) return fail(LoadFailure::didntLoad);
  // Both are set before the store is handed out, which is why the methods below use them without a
  // check.
  store->api_ = std::move(api);
  store->store_ = std::move(made);
  // Looked up once and kept. Without it jsonText has no answer, and built therefore gives empty
  // lists.
  JSValue stringify = store->context_->globalObject().property("JSON").property("stringify");
  if (stringify.isFunction()) store->stringify_ = std::move(stringify);
  return store;
}

// Calls a method of the store object, which carries state between calls; callApi instead calls a
// function of the script's API object.
std::optional<SentenceStore::JSValue> SentenceStore::invoke(const std::string& method,
                                                            const std::vector<JSArgument>& arguments) {
  return store_->invokeMethod(method, arguments);
}

std::optional<SentenceStore::JSValue> SentenceStore::callApi(const std::string& name,
                                                             const std::vector<JSArgument>& arguments) {
  JSValue function = api_->property(name);
  // A function the script doesn't define yields no value instead of an exception from calling
  // undefined.
  if (function.isUndefined()) return std::nullopt;
  return function.call(arguments);
}

// A property that doesn't exist reads as false; other values follow JavaScript truthiness, so 0
// and an empty string are false too.
bool SentenceStore::flag(const std::string& name) {
  JSValue value = store_->property(name);
  return !value.isUndefined() && value.toBool();
}

void SentenceStore::setFlag(const std::string& name, bool value) { store_->setProperty(name, value); }

// The script makes the choice and asks for page rectangles through a callback, so frame runs just
// for the pages it asks about.
std::vector<std::int64_t> SentenceStore::pagesOnScreen(std::int64_t count, fdn::CGRect view, std::int64_t max,
                                                       Frame frame) {
  JSValue function = api_->property("pagesOnScreen");
  if (function.isUndefined()) return {};

  // The script may keep the function past this call. What it reaches lives in a box that this
  // call empties on its way out, so a late call answers null instead of reaching a caller that
  // is gone.
  struct Box {
    std::int64_t count;
    Frame frame;
  };
  // Shared, so that emptying it below also reaches the copy held by the wrapped function; a
  // captured value would keep its own frame.
  auto box = std::make_shared<Box>(Box{count, std::move(frame)});
  JSValue wrapped = context_->function("frame", [box](const std::vector<JSValue>& arguments) -> JSArgument {
    if (!box->frame || arguments.empty()) return nullptr;
    auto index = arguments[0].toInt64();
    // The index comes from the script, so it is checked here: with a count of 3, indexes 0 to 2
    // reach frame, while -1 and 3 answer null.
    if (!index || *index < 0 || *index >= box->count) return nullptr;
    auto rect = box->frame(*index);
    if (!rect) return nullptr;
    // The order x, y, width, height is the same as for the view passed below.
    return fdn::Array{rect->minX(), rect->minY(), rect->width(), rect->height()};
  });

  auto result =
      function.call({count, wrapped, fdn::Array{view.minX(), view.minY(), view.width(), view.height()}, max});
  box->frame = nullptr;
  return ints(result);
}

// Gives [start, end) pairs in UTF-16 units. For "Hi.  Yes." the breaks fall at 5 and 9; trimming
// the first piece back to 3 gives [0, 3] and [5, 9].
fdn::Array SentenceStore::spans(std::u16string_view text) {
  fdn::Array result;
  // ICU takes a 32-bit length, so a longer text gets no spans rather than a cut-off length.
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    return result;
  UErrorCode status = U_ZERO_ERROR;
  // The iterator reads the caller's characters in place, without a copy, so it must be closed
  // before the text can go away; each way out below does so.
  UBreakIterator* sentences = ubrk_open(UBRK_SENTENCE, "", reinterpret_cast<const UChar*>(text.data()),
                                        static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    if (sentences) ubrk_close(sentences);
    return result;
  }
  int32_t start = ubrk_first(sentences);
  for (int32_t end = ubrk_next(sentences); end != UBRK_DONE; start = end, end = ubrk_next(sentences)) {
    // The break comes after the spaces and line ends that follow a sentence; they are not part
    // of it.
    int32_t last = end;
    while (last > start && u_isUWhiteSpace(text[last - 1])) --last;
    // A piece of nothing but white space shrinks to nothing and is skipped. Testing single units
    // is enough, as no white space character needs a surrogate pair.
    if (last > start) result.push_back(fdn::Array{start, last});
  }
  ubrk_close(sentences);
  return result;
}

// A failed call, a value that isn't an object and an empty object all give the same empty result.
fdn::Object SentenceStore::dictionary(const std::optional<JSValue>& value) {
  if (!value || !value->isObject()) return {};
  return value->toDictionary().value_or(fdn::Object());
}

namespace {

// The entries of the object that a JSON text describes; empty for any other text.
fdn::Object objectOf(std::u16string_view json) {
  if (json.empty()) return {};
  auto value = fdn::parseJSON(fdn::fromUTF16(json));
  if (!value || !value->asObject()) return {};
  return *value->asObject();
}

// Entries that suggestion() rejects are left out, so positions here may differ from those in the
// script's array. A null list gives an empty one.
std::vector<Suggestion> suggestionList(const fdn::Value* list) {
  std::vector<Suggestion> out;
  if (const fdn::Array* array = list ? list->asArray() : nullptr) {
    out.reserve(array->size());
    for (const fdn::Value& item : *array)
      if (auto s = SentenceStore::suggestion(item)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

// Asks the script at each call but parses only when its JSON text differs from the last one. The
// reference points at the cache, so a later call with a different answer changes what it shows;
// copy what must last.
const SentenceStore::Built& SentenceStore::built(const fdn::Object& options) {
  std::u16string json = jsonText(invoke("build", {options})).value_or(std::u16string());
  // The optional tells "nothing built yet" from an earlier answer that was empty text.
  if (builtJSON_ && *builtJSON_ == json) return built_;
  fdn::Object answer = objectOf(json);
  Built made;
  if (auto found = answer.find("field"); found != answer.end()) made.field = suggestionList(&found->second);
  if (auto found = answer.find("pages"); found != answer.end())
    if (const fdn::Array* pages = found->second.asArray()) {
      made.pages.reserve(pages->size());
      // A page without usable suggestions still gets its empty list, so that indexes keep matching
      // the script's pages.
      for (const fdn::Value& page : *pages) made.pages.push_back(suggestionList(&page));
    }
  built_ = std::move(made);
  builtJSON_ = std::move(json);
  return built_;
}

std::optional<std::u16string> SentenceStore::jsonText(const std::optional<JSValue>& value) {
  if (!value || !stringify_) return std::nullopt;
  auto text = stringify_->call({*value});
  // JSON.stringify gives undefined, not a string, for values such as undefined or a function;
  // these count as no text.
  if (!text || !text->isString()) return std::nullopt;
  return text->toString();
}

// Elements that aren't usable numbers are dropped, so the result can be shorter than the array:
// [1, "x", 2.7, true] gives 1, 2, 1.
std::vector<std::int64_t> SentenceStore::ints(const std::optional<JSValue>& value) {
  std::vector<std::int64_t> result;
  if (!value || !value->isArray()) return result;
  auto elements = value->toArray();
  if (!elements) return result;
  for (const fdn::Value& element : *elements)
    if (auto number = wholeNumber(element)) result.push_back(*number);
  return result;
}

// The id, start and length are required, and without one of them the whole entry is refused; the
// four texts may be absent. An entry with id "a", start 4 and length 3 alone gives the range {4,
// 3} and four empty texts.
std::optional<Suggestion> SentenceStore::suggestion(const fdn::Value& value) {
  const fdn::Object* object = value.asObject();
  if (!object) return std::nullopt;
  const fdn::Value* id = value.find("id");
  if (!id || !id->isString()) return std::nullopt;
  const fdn::Value* start = value.find("start");
  const fdn::Value* length = value.find("length");
  if (!start || !length) return std::nullopt;
  auto location = wholeNumber(*start);
  auto count = wholeNumber(*length);
  if (!location || !count) return std::nullopt;
  return Suggestion{*id->asString(),
                    fdn::CFRange{*location, *count},
                    textOf(*object, "original"),
                    textOf(*object, "replacement"),
                    textOf(*object, "before"),
                    textOf(*object, "after")};
}

}  // namespace tessaly
