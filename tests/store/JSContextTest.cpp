// The script-context layer on the real JavaScriptCore: lossless strings, conversions, calls,
// native blocks and the exception handler.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/foundation/Text.h"
#include "platform/jsc/JSContext.h"

namespace pf = platform::foundation;
using platform::jsc::JSContext;
using platform::jsc::JSException;
using platform::jsc::JSValue;

namespace {

struct Context {
  std::shared_ptr<JSContext> js = JSContext::make();
  std::vector<std::string> exceptions;
  Context() {
    js->setExceptionHandler(
        [this](JSContext&, const JSException& e) { exceptions.push_back(e.text.value_or("<none>")); });
  }
  // For scripts that are expected to succeed. If one throws, the failure is recorded and undefined
  // is returned, so the test can go on without dereferencing an empty result.
  JSValue eval(const std::string& code) {
    auto v = js->evaluateScript(code);
    EXPECT_TRUE(v) << code;
    return v ? *v : js->undefinedValue();
  }
};

const std::u16string kLoneTexts[] = {
    std::u16string(u"a") + char16_t(0xD800) + u"b",    // lone high surrogate
    std::u16string(u"x") + char16_t(0xDC01),           // lone low at the end
    std::u16string(1, char16_t(0xDBFF)),               // nothing else
    std::u16string(u"\U0001F600") + char16_t(0xDE00),  // a pair, then a lone low
    std::u16string(u"nul\0inside", 10),                // an embedded NUL
    u"plain ASCII",
    u"caf\u00e9 \u4e2d\u6587",
};

TEST(JSContext, StringsCrossBothWaysWithoutLoss) {
  Context c;
  JSValue identity = c.eval("(s) => s");
  // Returns the code units as numbers, so what the script received can be checked without relying
  // on the string conversion back.
  JSValue units = c.eval(
      "(s) => { const a = []; for (let i = 0; i < s.length; i++) a.push(s.charCodeAt(i)); return a; }");
  for (const std::u16string& text : kLoneTexts) {
    auto back = identity.call({text});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->toString(), text);
    // The script sees exactly these code units.
    auto seen = pf::Array();
    // For "a", 0xD800, "b" the expected list is 97, 55296, 98.
    for (char16_t u : text) seen.push_back(static_cast<int>(u));
    EXPECT_EQ(units.call({text})->toObject(), pf::Value(seen));
    // Through native values (WTF-8) and back.
    EXPECT_EQ(identity.call({pf::Value(pf::fromUTF16(text))})->toObject(), pf::Value(pf::fromUTF16(text)));
    // The same text inside an object and an array, so the conversion of nested values is covered
    // too.
    pf::Value nested(pf::Object{{"list", pf::Array{pf::fromUTF16(text), 1}}});
    EXPECT_EQ(identity.call({nested})->toObject(), nested);
  }
  // Lone surrogates made by the script itself arrive intact.
  JSValue made = c.eval("({ s: '\\ud800', t: 'a\\udfffb', list: ['\\udbff'] })");
  auto native = made.toDictionary();
  ASSERT_TRUE(native);
  EXPECT_EQ(pf::toUTF16(*(*native)["s"].asString()), std::u16string(1, char16_t(0xD800)));
  EXPECT_EQ(pf::toUTF16(*(*native)["t"].asString()), std::u16string(u"a") + char16_t(0xDFFF) + u"b");
  EXPECT_EQ(made.property("t").toString(), std::u16string(u"a") + char16_t(0xDFFF) + u"b");
  EXPECT_TRUE(c.exceptions.empty());
}

// A value with no native counterpart gives an empty optional, which is different from the native
// null that null and NaN become. A cycle or a throwing getter makes the whole conversion come back
// empty.
TEST(JSContext, StandardConversionToNativeValues) {
  Context c;
  struct Case {
    const char* script;
    std::optional<pf::Value> expected;
  };
  // Undefined and functions depend on where they stand: empty at the top level, null inside an
  // array so that later elements keep their index, and dropped from an object. 2 ** 63 stays a
  // double because it is one more than the largest 64-bit integer.
  const Case cases[] = {
      {"undefined", std::nullopt},
      {"null", pf::Value()},
      {"true", pf::Value(true)},
      {"3", pf::Value(3)},
      {"-0", pf::Value(0)},
      {"3.5", pf::Value(3.5)},
      {"2 ** 63", pf::Value(9223372036854775808.0)},
      {"NaN", pf::Value()},
      {"'text'", pf::Value("text")},
      {"[1, undefined, () => 1, 'x']", pf::Value(pf::Array{1, nullptr, nullptr, "x"})},
      {"({a: 1, b: undefined, f() {}, n: {c: [true]}})",
       pf::Value(pf::Object{{"a", 1}, {"n", pf::Object{{"c", pf::Array{true}}}}})},
      {"({big: 10n})", pf::Value(pf::Object{{"big", 10}})},
      {"(() => { const o = {}; o.self = o; return o; })()", std::nullopt},
      {"({ get boom() { throw new Error('x'); } })", std::nullopt},
      {"(function () {})", std::nullopt},
  };
  for (const Case& k : cases) EXPECT_EQ(c.eval(k.script).toObject(), k.expected) << k.script;
  // Reading a value never reports an exception, even when converting it throws inside.
  EXPECT_TRUE(c.exceptions.empty());

  // An array read as a dictionary uses its indices as keys. The reverse does not hold: an object
  // with a length and numbered keys is not taken for an array.
  EXPECT_EQ(c.eval("[5, 6]").toDictionary(), (pf::Object{{"0", 5}, {"1", 6}}));
  EXPECT_EQ(c.eval("7").toDictionary(), std::nullopt);
  EXPECT_EQ(c.eval("({length: 1, 0: 'a'})").toArray(), std::nullopt);
}

// Fractions are cut towards zero, so -3.9 gives -3. The range is not symmetric: 2 ** 63 is one too
// large, while -(2 ** 63) is exactly INT64_MIN. Strings are not parsed, even when they look like
// numbers.
TEST(JSContext, IntegersOnlyAfterARangeCheck) {
  Context c;
  EXPECT_EQ(c.eval("3.9").toInt64(), 3);
  EXPECT_EQ(c.eval("-3.9").toInt64(), -3);
  EXPECT_EQ(c.eval("2 ** 62").toInt64(), std::int64_t{1} << 62);
  EXPECT_EQ(c.eval("2 ** 63").toInt64(), std::nullopt);
  EXPECT_EQ(c.eval("-(2 ** 63)").toInt64(), INT64_MIN);
  EXPECT_EQ(c.eval("NaN").toInt64(), std::nullopt);
  EXPECT_EQ(c.eval("Infinity").toInt64(), std::nullopt);
  EXPECT_EQ(c.eval("'4'").toInt64(), std::nullopt);
}

TEST(JSContext, NativeValuesBecomeScriptValues) {
  Context c;
  // In JavaScript typeof says "object" for null and for arrays, so both are tested for first.
  JSValue describe = c.eval(
      "(...args) => args.map((a) => a === null ? 'null' : Array.isArray(a) ? 'array' : typeof a).join(',')");
  auto kinds = describe.call(
      {pf::Value(), true, 7, 2.5, "s", u"u", pf::Array{1}, pf::Object{{"k", 1}}, c.js->newObject()});
  ASSERT_TRUE(kinds);
  EXPECT_EQ(kinds->toString(), u"null,boolean,number,number,string,string,array,object,object");
  // A script value passes unchanged: the same object comes back.
  JSValue same = c.eval("(a, b) => a === b");
  // Objects are strictly equal only to themselves, so a copy made for either argument would give
  // false.
  JSValue object = c.eval("({})");
  EXPECT_TRUE(same.call({object, object})->toBool());
  // A double that JSON cannot write still arrives.
  JSValue isNaN = c.eval("(o) => Number.isNaN(o.x[0])");
  EXPECT_TRUE(isNaN.call({pf::Object{{"x", pf::Array{std::nan("")}}}})->toBool());
}

TEST(JSContext, ExactlyOneHandlerCallPerException) {
  Context c;
  struct Case {
    const char* script;
    const char* text;
  };
  const Case cases[] = {
      {"throw new TypeError('bad x')", "TypeError: bad x"},
      {"throw 'boom'", "boom"},
      {"throw 42", "42"},
      {"throw null", "null"},
      // The engine's exception object holds undefined as null.
      {"throw undefined", "null"},
      {"throw {a: 1}", "[object Object]"},
      // Values whose string conversion throws have none.
      {"throw { toString() { throw 1; } }", "<none>"},
      {"throw Object.create(null)", "<none>"},
      {"throw Symbol('q')", "<none>"},
      {"null.x", "TypeError: null is not an object (evaluating 'null.x')"},
  };
  for (const Case& k : cases) {
    // Cleared for each script, so the count below is the number of reports from this one alone.
    c.exceptions.clear();
    EXPECT_FALSE(c.js->evaluateScript(k.script, "file:///fixture.js")) << k.script;
    ASSERT_EQ(c.exceptions.size(), 1u) << k.script;
    EXPECT_EQ(c.exceptions[0], k.text);
  }
  // With a handler the exception is not kept on the context.
  EXPECT_FALSE(c.js->exception());
}

// Uses a bare context, because Context would install a handler. The exception then stays readable
// until clearException() removes it.
TEST(JSContext, WithoutAHandlerTheExceptionIsKept) {
  auto js = JSContext::make();
  EXPECT_FALSE(js->evaluateScript("throw new RangeError('r')"));
  ASSERT_TRUE(js->exception());
  EXPECT_EQ(js->exception()->text, "RangeError: r");
  js->clearException();
  EXPECT_FALSE(js->exception());
}

TEST(JSContext, CallsAndMethods) {
  Context c;
  JSValue object =
      c.eval("({ k: 2, add(a, b) { return this.k + a + b; }, fail() { throw new Error('no'); }, n: 5 })");
  // 2 + 3 + 4 = 9 comes out only if "this" inside the method is the object itself.
  EXPECT_EQ(object.invokeMethod("add", {3, 4})->toInt64(), 9);
  // A throwing method, a missing one and a property that is not a function all give an empty
  // result, and each adds one report, in this order.
  EXPECT_FALSE(object.invokeMethod("fail"));
  EXPECT_FALSE(object.invokeMethod("missing"));
  EXPECT_FALSE(object.invokeMethod("n"));
  EXPECT_EQ(c.exceptions, (std::vector<std::string>{"Error: no", "TypeError: missing is not a function",
                                                    "TypeError: n is not a function"}));
  // A call that returns undefined is a value, not a failure.
  auto nothing = c.eval("() => undefined").call();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->isUndefined());
  // Construction.
  JSValue made = *c.eval("(function Box() { this.v = 1; })").construct();
  EXPECT_EQ(made.property("v").toInt64(), 1);
  c.exceptions.clear();
  // Arrow functions cannot be used as constructors, so this raises an exception. Only the number
  // of reports is checked, not the wording.
  EXPECT_FALSE(c.eval("() => 1").construct());
  EXPECT_EQ(c.exceptions.size(), 1u);
  // Properties of undefined and null read as undefined without raising.
  EXPECT_TRUE(c.js->undefinedValue().property("x").isUndefined());
  EXPECT_TRUE(c.js->nullValue().property("x").isUndefined());
  object.setProperty("flag", true);
  EXPECT_TRUE(object.property("flag").toBool());
}

TEST(JSContext, NativeBlocksAndTheirExceptionsStayApart) {
  Context c;
  int calls = 0;
  // A native function that the script calls like its own. It captures local variables by
  // reference, so they must outlive any call to it.
  JSValue block = c.js->function("twice", [&](const std::vector<JSValue>& args) -> platform::jsc::JSArgument {
    ++calls;
    if (args.empty()) return nullptr;
    // A script call made from inside the block that throws is the block's own affair.
    (void)c.js->evaluateScript("throw new Error('inner')");
    (void)c.js->globalObject().invokeMethod("nope");
    (void)c.eval("({ get bad() { throw new Error('getter'); } })").property("bad");
    // For the argument 21 this returns 42 and the text "21", although three exceptions were raised
    // just before.
    return pf::Array{*args[0].toInt64() * 2, pf::fromUTF16(*args[0].toString())};
  });
  // The second call passes no argument, so the block returns null before it reaches the throwing
  // scripts.
  JSValue run = c.eval("(f) => [f(21), f()]");
  auto result = run.call({block});
  ASSERT_TRUE(result) << "the inner exception must not fail the outer call";
  EXPECT_EQ(result->toObject(), pf::Value(pf::Array{pf::Array{42, "21"}, nullptr}));
  EXPECT_EQ(calls, 2);
  // The three inner exceptions are each reported once, all from f(21), and the outer call adds
  // none.
  EXPECT_EQ(c.exceptions,
            (std::vector<std::string>{"Error: inner", "TypeError: nope is not a function", "Error: getter"}));
}

}  // namespace
