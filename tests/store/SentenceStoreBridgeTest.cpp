// The native side of the sentence store on the real JavaScriptCore, with fixture scripts: loading
// and its fatal paths, the log line per exception, the accessors, pages on screen, the
// conversions and the sentence spans.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "SentenceStore.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "support/TempHome.h"

namespace pf = platform::foundation;
using tessaly::SentenceStore;

namespace {

// A bundle of its own whose runtime folder holds the given script (or none).
class FixtureBundle {
 public:
  // The bundle path and the log sink are set through static and free functions, not on an object,
  // so only one fixture should be alive at a time, and it must exist before make() looks for the
  // script. Passing nullopt still creates the runtime folder but leaves it empty.
  explicit FixtureBundle(const std::optional<std::string>& script) {
    auto runtime = dir_.path() / "Contents" / "Resources" / "runtime";
    std::filesystem::create_directories(runtime);
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before anything loads it. Binary mode keeps bytes such as the 0xFF of the "not UTF-8" case
    // exactly as given.
    if (script) std::ofstream(runtime / "sentence-store.js", std::ios::binary) << *script;
    pf::Bundle::setMainBundlePath(dir_.path());
    pf::setSystemLogSink([this](const std::string& line) { systemLines.push_back(line); });
  }
  // The sink's lambda holds this object, so it must be taken out before the line vectors are
  // destroyed. The body runs ahead of the member destructors, so the main bundle path is also
  // reset while dir_ still exists.
  ~FixtureBundle() {
    pf::setSystemLogSink(nullptr);
    pf::Bundle::setMainBundlePath({});
  }
  // The logger given to the store also points back at this fixture. Tests declare the bundle
  // before the store, so the store is destroyed first and can't log into a dead vector.
  std::shared_ptr<SentenceStore> make(SentenceStore::LoadFailure* failure = nullptr) {
    return SentenceStore::make([this](const std::string& line) { logLines.push_back(line); }, failure);
  }
  std::vector<std::string> logLines;
  std::vector<std::string> systemLines;

 private:
  tessaly::testing::TempDir dir_;
};

// pagesOnScreen asks for one index beyond each end: a count of 3 calls frame with -1, 0, 1, 2 and
// 3. It keeps both the answers and the function itself on the global object, so a test can read
// the former and call the latter once the native call is over. Its result mixes numbers with a
// string and a boolean to exercise the conversion to integers.
const char* kMinimal = R"JS(
  globalThis.QIVSentenceStore = {
    SentenceStore: class {
      constructor() { this.checking = 1; this.zero = 0; }
      echo(...args) { return args; }
      fail() { throw new Error('boom'); }
      failLines() { throw new Error('two\nlines'); }
      keepFrame() { return QIVSentenceStore.kept ? QIVSentenceStore.kept(0) : 'none'; }
    },
    pagesOnScreen(count, frame, view, max) {
      QIVSentenceStore.kept = frame;
      const seen = [];
      for (let i = -1; i <= count; i++) seen.push(frame(i));
      QIVSentenceStore.seen = seen;
      QIVSentenceStore.args = [count, view, max];
      return [2, 'x', 0.5, true, -1];
    },
    plain() { return this === undefined || this === globalThis; },
    thrower() { throw 'api'; },
  };
)JS";

TEST(SentenceStoreLoading, FatalPaths) {
  using F = SentenceStore::LoadFailure;
  // logLines counts lines in the store's own log, which get written for JavaScript exceptions. It
  // stays 0 when loading stops without anything having been thrown.
  struct Case {
    const char* name;
    std::optional<std::string> script;
    F failure;
    size_t logLines;
  };
  // A file that exists but can't be decoded is reported as missing, just like an absent one. The
  // Proxy and the arrow function both fail inside the engine: a construct trap must return an
  // object, and an arrow function can't be used with new. Each therefore raises a TypeError and
  // adds one log line, whereas a missing constructor is noticed without a throw.
  const Case cases[] = {
      {"no script", std::nullopt, F::missing, 0},
      {"not UTF-8", std::string("globalThis.x = '\xff';"), F::missing, 0},
      {"no global", std::string("var other = 1;"), F::didntLoad, 0},
      {"global is a number", std::string("globalThis.QIVSentenceStore = 5;"), F::didntLoad, 0},
      {"no constructor", std::string("globalThis.QIVSentenceStore = {};"), F::didntLoad, 0},
      {"constructor gives a primitive",
       std::string("globalThis.QIVSentenceStore = { SentenceStore: new Proxy(function () {}, { construct() { "
                   "return 5; } }) };"),
       F::didntLoad, 1},
      {"not a constructor", std::string("globalThis.QIVSentenceStore = { SentenceStore: () => ({}) };"),
       F::didntLoad, 1},
      {"constructor throws",
       std::string("globalThis.QIVSentenceStore = { SentenceStore: class { constructor() { throw new "
                   "Error('no'); } } };"),
       F::didntLoad, 1},
      {"syntax error", std::string("globalThis.QIVSentenceStore = {"), F::didntLoad, 1},
  };
  for (const Case& k : cases) {
    FixtureBundle bundle(k.script);
    F failure{};
    EXPECT_EQ(bundle.make(&failure), nullptr) << k.name;
    EXPECT_EQ(failure, k.failure) << k.name;
    // Whatever the cause, the system log gets exactly one line with the failure's fixed message,
    // apart from any exception line in the store's log.
    EXPECT_EQ(bundle.systemLines, std::vector<std::string>{SentenceStore::message(k.failure)}) << k.name;
    EXPECT_EQ(bundle.logLines.size(), k.logLines) << k.name;
    // rfind with position 0 can match only at the very start, so a result of 0 means the line
    // begins with the prefix.
    for (const std::string& line : bundle.logLines)
      EXPECT_EQ(line.rfind("[every-app] sentence store: ", 0), 0u);
  }
  EXPECT_STREQ(SentenceStore::message(F::missing), "runtime/sentence-store.js is missing from the app");
  EXPECT_STREQ(SentenceStore::message(F::didntLoad), "runtime/sentence-store.js didn't load");
}

TEST(SentenceStoreLoading, ScriptNamedByItsFileURL) {
  // An Error's stack names the source its code was loaded from, so returning it from an added
  // function reveals the URL that the script was evaluated under.
  FixtureBundle bundle(std::string(kMinimal) + "\nQIVSentenceStore.where = () => new Error('x').stack;");
  auto store = bundle.make();
  ASSERT_TRUE(store);
  auto stack = store->callApi("where");
  ASSERT_TRUE(stack);
  // The scheme and the tail are looked for separately because the folder between them is temporary
  // and differs per run.
  EXPECT_NE(pf::fromUTF16(*stack->toString()).find("file:///"), std::string::npos);
  EXPECT_NE(pf::fromUTF16(*stack->toString()).find("/Contents/Resources/runtime/sentence-store.js"),
            std::string::npos);
}

// The log is cleared before each call, so every comparison of the whole vector proves that this
// one call wrote exactly one line, or none.
TEST(SentenceStoreBridge, OneLogLinePerExceptionAndEmptyResults) {
  FixtureBundle bundle(kMinimal);
  auto store = bundle.make();
  ASSERT_TRUE(store);
  EXPECT_TRUE(bundle.logLines.empty());

  auto failed = store->invoke("fail");
  EXPECT_FALSE(failed);
  EXPECT_EQ(bundle.logLines, std::vector<std::string>{"[every-app] sentence store: Error: boom"});
  // A failed call leaves an empty optional, which the converters accept and turn into empty
  // results, so a caller can chain them without checking first.
  EXPECT_TRUE(SentenceStore::dictionary(failed).empty());
  EXPECT_TRUE(SentenceStore::ints(failed).empty());

  bundle.logLines.clear();
  EXPECT_FALSE(store->invoke("missing"));
  // A missing method of the store instance counts as an exception and is logged, unlike a missing
  // function of the global object at the end of this test.
  EXPECT_EQ(bundle.logLines,
            std::vector<std::string>{"[every-app] sentence store: TypeError: missing is not a function"});

  bundle.logLines.clear();
  EXPECT_FALSE(store->invoke("failLines"));
  // The line break inside the message is written as a backslash and an n, which keeps one
  // exception on one log line.
  EXPECT_EQ(bundle.logLines, std::vector<std::string>{"[every-app] sentence store: Error: two\\nlines"});

  bundle.logLines.clear();
  EXPECT_FALSE(store->callApi("thrower"));
  // A thrown string has no error name, so the text stands alone after the prefix.
  EXPECT_EQ(bundle.logLines, std::vector<std::string>{"[every-app] sentence store: api"});

  // A missing function of the global object is simply absent.
  bundle.logLines.clear();
  EXPECT_FALSE(store->callApi("nothing"));
  EXPECT_TRUE(bundle.logLines.empty());
}

TEST(SentenceStoreBridge, InvokeCallApiAndFlags) {
  FixtureBundle bundle(kMinimal);
  auto store = bundle.make();
  ASSERT_TRUE(store);
  // One value of each kind makes the round trip through echo, which returns its arguments as an
  // array. UTF-16 text reads back equal to the same UTF-8 text, and an empty Value reads back as
  // null.
  auto echoed =
      store->invoke("echo", {u"text", 7, true, pf::Value(), pf::Array{1, 2}, pf::Object{{"k", "v"}}});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->toObject(),
            pf::Value(pf::Array{"text", 7, true, nullptr, pf::Array{1, 2}, pf::Object{{"k", "v"}}}));
  // A script value goes in unchanged.
  auto again = store->invoke("echo", {*echoed});
  // echo wraps its arguments once more, so the array passed in is found at index 0.
  EXPECT_EQ(again->valueAtIndex(0).toObject(), echoed->toObject());
  // Functions of the global object are called without a receiver.
  EXPECT_TRUE(store->callApi("plain")->toBool());

  EXPECT_TRUE(store->flag("checking"));    // 1
  EXPECT_FALSE(store->flag("zero"));       // 0
  EXPECT_FALSE(store->flag("undefined"));  // absent
  // The constructor never defines this property, so setFlag has to create it on the instance
  // before it can switch it off again.
  store->setFlag("paged", true);
  EXPECT_TRUE(store->flag("paged"));
  store->setFlag("paged", false);
  EXPECT_FALSE(store->flag("paged"));
}

// build's answer converted: the field's list and one list per page (a page that is no list is
// empty); an answer that reads the same as the last gives the same lists, still after calling
// the script (its build has effects of its own); a changed, missing or throwing answer is
// converted anew.
TEST(SentenceStoreBridge, BuiltConvertsAndKeepsAnEqualAnswer) {
  // The answer is read from a global that each case replaces. The push comes before the throw, so
  // a failing build is counted as well. An answer given as a function makes a new object per call,
  // so two equal answers are never the same object and can match only by content.
  FixtureBundle bundle(R"JS(
    globalThis.builds = [];
    globalThis.QIVSentenceStore = {
      SentenceStore: class {
        build(options) {
          builds.push(options);
          if (globalThis.answer === 'throw') throw new Error('build');
          return typeof globalThis.answer === 'function' ? globalThis.answer() : globalThis.answer;
        }
      },
    };
  )JS");
  auto store = bundle.make();
  ASSERT_TRUE(store);
  auto& context = store->context();
  // The fallback of -1 can't equal a real number of calls, so a failed read makes the test fail.
  auto builds = [&] { return context.evaluateScript("builds.length")->toInt64().value_or(-1); };
  using Places = std::vector<std::vector<std::pair<std::int64_t, std::u16string>>>;
  // Flattens a result into plain lists, the field's first and then one per page. An expected value
  // of {{}} therefore means an empty field and no pages, while {{}, {}} would mean an empty field
  // and one empty page.
  auto places = [](const SentenceStore::Built& built) {
    Places out;
    for (const auto* list : {&built.field}) {
      out.emplace_back();
      for (const auto& s : *list) out.back().emplace_back(s.range.location, s.original);
    }
    for (const auto& page : built.pages) {
      out.emplace_back();
      for (const auto& s : page) out.back().emplace_back(s.range.location, s.original);
    }
    return out;
  };
  struct Case {
    const char* name;
    const char* answer;
    Places expected;
  };
  const char* answer = R"(() => ({
      field: [{id: 'a', start: 4, length: 3, original: 'teh\ud800', replacement: 'the'}, {id: 7}],
      pages: [[{id: 'b', start: 1, length: 1, original: 'x'}], 'no list', [], [{id: 'c', start: 0, length: 2}]]}))";
  // Five lists: the field, then four pages. The two empty ones in the middle come from 'no list'
  // and from [], and both keep their place so that later pages keep their index.
  const Places full = {{{4, u"teh\xD800"}}, {{1, u"x"}}, {}, {}, {{0, u""}}};
  // The order matters, since all cases share one store and each is compared with what the previous
  // one left behind. The repeat must directly follow the first answer, and the throwing case
  // follows a full answer to show that old suggestions are not kept after a failure.
  const Case cases[] = {
      {"first answer", answer, full},
      {"the same answer again", answer, full},
      {"a suggestion moved",
       R"(() => ({field: [{id: 'a', start: 5, length: 3, original: 'teh'}]}))",
       {{{5, u"teh"}}}},
      {"no pages, a field that is no list", R"(() => ({field: 'x'}))", {{}}},
      {"undefined", "undefined", {{}}},
      {"a number", "5", {{}}},
      {"back to the first", answer, full},
      {"throws", "'throw'", {{}}},
  };
  std::int64_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context.evaluateScript(std::string("globalThis.answer = ") + c.answer + ";");
    const auto& built = store->built(pf::Object{{"hidden", pf::Array{pf::Array{1, 2}}}});
    EXPECT_EQ(places(built), c.expected);
    // The count rises by one in every case, including the repeated answer: equality can be judged
    // only after the script has run.
    EXPECT_EQ(builds(), ++calls);
  }
  // Only the throwing case logs; undefined and a number are quietly read as empty.
  EXPECT_EQ(bundle.logLines.size(), 1u);
  auto options = context.evaluateScript("JSON.stringify(builds[0])")->toString();
  EXPECT_EQ(options, u"{\"hidden\":[[1,2]]}");
}

TEST(SentenceStoreBridge, PagesOnScreenAndItsFrameFunction) {
  FixtureBundle bundle(kMinimal);
  auto store = bundle.make();
  ASSERT_TRUE(store);
  std::vector<std::int64_t> asked;
  auto pages = store->pagesOnScreen(
      3, pf::CGRectMake(10, 20, 300, 400), 4, [&](std::int64_t i) -> std::optional<pf::CGRect> {
        // The index is recorded before page 1 is refused, so asked shows that the caller was
        // consulted about it even though it gave no frame.
        asked.push_back(i);
        if (i == 1) return std::nullopt;
        // With y 5 and height -10 the rectangle spans -5 to 5, so the script sees y -5 and height
        // 10. For page 2 that is [200, -5, 50, 10].
        return pf::CGRectMake(i * 100, 5, 50, -10);  // a negative height is normalised
      });
  // The script's [2, 'x', 0.5, true, -1] loses the string, cuts 0.5 to 0 and reads true as 1. The
  // -1 stays: the result is not limited to valid page indexes.
  EXPECT_EQ(pages, (std::vector<std::int64_t>{2, 0, 1, -1}));
  // -1 and 3 are answered without asking the caller.
  EXPECT_EQ(asked, (std::vector<std::int64_t>{0, 1, 2}));
  // One entry per call from -1 to 3. The nulls at both ends are out of range, and the middle one
  // is page 1, whose frame the caller didn't know.
  auto seen = store->context().globalObject().property("QIVSentenceStore").property("seen").toObject();
  // Whole numbers read back as integers: the script has only one kind of number.
  EXPECT_EQ(seen, pf::Value(pf::Array{nullptr, pf::Array{0, -5, 50, 10}, nullptr, pf::Array{200, -5, 50, 10},
                                      nullptr}));
  auto args = store->context().globalObject().property("QIVSentenceStore").property("args").toObject();
  EXPECT_EQ(args, pf::Value(pf::Array{3, pf::Array{10, 20, 300, 400}, 4}));

  // The script kept the function: afterwards it answers null and never reaches the caller.
  asked.clear();
  // Page 0 had a frame during the call, so a null now comes from the call being over and not from
  // the index. This matters because the caller's lambda refers to locals that may no longer exist
  // when a script calls late.
  auto late = store->invoke("keepFrame");
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->isNull());
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(bundle.logLines.empty());
}

TEST(SentenceStoreBridge, PagesOnScreenWithoutTheFunction) {
  // The store needs only the constructor to load; an absent pagesOnScreen shows up at the call, as
  // an empty list with no frame asked for.
  FixtureBundle bundle(std::string("globalThis.QIVSentenceStore = { SentenceStore: class {} };"));
  auto store = bundle.make();
  ASSERT_TRUE(store);
  bool called = false;
  auto pages = store->pagesOnScreen(5, pf::CGRectMake(0, 0, 10, 10), 4,
                                    [&](std::int64_t) -> std::optional<pf::CGRect> {
                                      called = true;
                                      return std::nullopt;
                                    });
  EXPECT_TRUE(pages.empty());
  EXPECT_FALSE(called);
}

TEST(SentenceStoreTokens, EqualElementsShareATokenAndDroppedOnesComeBackHigher) {
  FixtureBundle bundle(kMinimal);
  auto store = bundle.make();
  ASSERT_TRUE(store);
  using platform::ax::AXUIElementCreateApplication;
  auto a = AXUIElementCreateApplication(101);
  auto b = AXUIElementCreateApplication(102);
  auto c = AXUIElementCreateApplication(103);
  EXPECT_EQ(store->token(a), 1);
  EXPECT_EQ(store->token(a), 1);
  // Another reference to the same element is the same element.
  EXPECT_EQ(store->token(AXUIElementCreateApplication(101)), 1);
  EXPECT_EQ(store->token(b), 2);
  EXPECT_EQ(store->token(c), 3);
  // Token 2 is dropped by being left out. 99 was never handed out and is ignored, so the list
  // holds two entries and not three.
  store->keepTokens({1, 3, 99});
  ASSERT_EQ(store->tokens().size(), 2u);
  EXPECT_EQ(store->tokens()[0].second, 1);
  EXPECT_EQ(store->tokens()[1].second, 3);
  EXPECT_TRUE(store->tokens()[1].first == c);
  // A dropped token finds no element, so a token kept by someone else can't lead to the wrong one.
  EXPECT_FALSE(store->element(2));
  EXPECT_TRUE(store->element(3) == c);
  // The dropped element comes back with a new token, higher than every earlier one.
  EXPECT_EQ(store->token(b), 4);
  EXPECT_EQ(store->token(a), 1);
  store->keepTokens({});
  EXPECT_TRUE(store->tokens().empty());
  // Emptying the list doesn't restart the numbering: 4 was the last token given, so the next is 5
  // even for the element that once had 1.
  EXPECT_EQ(store->token(a), 5);
}

// The conversions are static and need no store, only a bare context. Keeping the context as a
// member makes it outlive the values that a test evaluates in it.
struct Convert {
  std::shared_ptr<platform::jsc::JSContext> js = platform::jsc::JSContext::make();
  std::optional<platform::jsc::JSValue> eval(const char* code) { return js->evaluateScript(code); }
};

TEST(SentenceStoreConversions, Ints) {
  Convert c;
  struct Case {
    const char* script;
    std::vector<std::int64_t> expected;
  };
  // Numbers are cut toward zero, so 3.7 gives 3 and -2.9 gives -2, and booleans count as 1 or 0.
  // Strings, null, nested values and numbers that don't fit 64 bits are skipped without ending the
  // list. Anything that isn't a real array gives an empty list, even an object with a length.
  const Case cases[] = {
      {"[1, '2', 3.7, true, null]", {1, 3, 1}},
      {"[-2.9, false, 2 ** 53, 1e300, NaN, -Infinity, [4], {}]", {-2, 0, std::int64_t{1} << 53}},
      {"[]", {}},
      {"({0: 1, length: 1})", {}},
      {"'12'", {}},
      {"7", {}},
  };
  for (const Case& k : cases) EXPECT_EQ(SentenceStore::ints(c.eval(k.script)), k.expected) << k.script;
  EXPECT_TRUE(SentenceStore::ints(std::nullopt).empty());
}

TEST(SentenceStoreConversions, Dictionary) {
  Convert c;
  struct Case {
    const char* script;
    pf::Object expected;
  };
  // An array is accepted and keyed by its indexes as text. An object that contains itself has no
  // finite form, so the whole conversion comes back empty instead of partly filled.
  const Case cases[] = {
      {"({a: 1, b: 'x', c: [true], d: null})",
       {{"a", 1}, {"b", "x"}, {"c", pf::Array{true}}, {"d", nullptr}}},
      {"['p', 'q']", {{"0", "p"}, {"1", "q"}}},
      {"({})", {}},
      {"5", {}},
      {"'text'", {}},
      {"null", {}},
      {"undefined", {}},
      {"(() => { const o = {a: 1}; o.o = o; return o; })()", {}},
  };
  for (const Case& k : cases) EXPECT_EQ(SentenceStore::dictionary(c.eval(k.script)), k.expected) << k.script;
  EXPECT_TRUE(SentenceStore::dictionary(std::nullopt).empty());
}

TEST(SentenceStoreConversions, Suggestion) {
  // These three entries are the least a suggestion needs; the four texts default to empty.
  auto minimal = SentenceStore::suggestion(pf::Object{{"id", "s1"}, {"start", 3}, {"length", 2}});
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->id, "s1");
  EXPECT_EQ(minimal->range, pf::CFRangeMake(3, 2));
  EXPECT_TRUE(minimal->original.empty() && minimal->replacement.empty() && minimal->before.empty() &&
              minimal->after.empty());

  // The first half of a surrogate pair with no second half. It passes through the narrow string
  // form and must come back as the same single unit, or the original would no longer match the
  // field's text.
  std::u16string lone = std::u16string(u"x") + char16_t(0xD83D);
  auto full = SentenceStore::suggestion(pf::Object{{"id", "s2"},
                                                   {"start", 4.9},
                                                   {"length", 1},
                                                   {"original", pf::fromUTF16(lone)},
                                                   {"replacement", "y"},
                                                   {"before", 5},
                                                   {"after", "\xF0\x9F\x98\x80"}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->range, pf::CFRangeMake(4, 1));
  EXPECT_EQ(full->original, lone);
  EXPECT_EQ(full->replacement, u"y");
  EXPECT_EQ(full->before, u"");  // not text: treated as missing
  EXPECT_EQ(full->after, u"\U0001F600");

  // A required entry of the wrong type is refused, not converted: an id of 1 is not made text and
  // a start of "3" is not parsed. A start of 1e300 is a number but fits no 64-bit location. This
  // is stricter than the optional texts, where a wrong type merely reads as empty.
  const pf::Value refused[] = {
      pf::Object{{"id", 1}, {"start", 3}, {"length", 2}},
      pf::Object{{"id", "s"}, {"start", "3"}, {"length", 2}},
      pf::Object{{"id", "s"}, {"start", 3}},
      pf::Object{{"start", 3}, {"length", 2}},
      pf::Object{{"id", "s"}, {"start", 1e300}, {"length", 2}},
      pf::Array{"s", 3, 2},
      pf::Value("s"),
      pf::Value(),
  };
  for (const pf::Value& value : refused)
    EXPECT_FALSE(SentenceStore::suggestion(value)) << *pf::serializeJSON(value);
}

// Comparing JSON text makes a failure print both whole lists.
std::string json(const pf::Array& a) { return pf::serializeJSON(pf::Value(a)).value_or("?"); }

// Each pair is a start and an end just past the last unit, unlike a suggestion's start and length.
// In "One. Two." the second sentence is {5, 9}, four units long.
pf::Array spans(std::initializer_list<std::pair<int, int>> list) {
  pf::Array out;
  for (auto [s, e] : list) out.push_back(pf::Array{s, e});
  return out;
}

TEST(SentenceStoreSpans, SentencesInUTF16Units) {
  struct Case {
    std::u16string text;
    pf::Array expected;
  };
  // White space between sentences belongs to neither one, so spans can leave gaps: after "One."
  // ends at 4, two spaces move the next start to 6. A tab inside a sentence stays part of it, and
  // text of only spaces has no sentence.
  const Case cases[] = {
      {u"", {}},
      {u"One. Two.", spans({{0, 4}, {5, 9}})},
      {u"One.  Two?\nThree!\n\n", spans({{0, 4}, {6, 10}, {11, 17}})},
      // "I 😀 you." is eight characters; its emoji outside the basic plane makes it nine units.
      {u"I \U0001F600 you. Ok.", spans({{0, 9}, {10, 13}})},
      {u"No full stop at all", spans({{0, 19}})},
      {u"   ", {}},
      {u"Tab\tend.\t\tNext", spans({{0, 8}, {10, 14}})},
  };
  for (const Case& k : cases)
    EXPECT_EQ(json(SentenceStore::spans(k.text)), json(k.expected)) << pf::fromUTF16(k.text);
  // A lone surrogate is one unit like any other.
  std::u16string lone = std::u16string(u"A") + char16_t(0xD800) + u"b. C.";
  // "A", the surrogate, "b" and the full stop fill units 0 to 3, so the first span ends at 4 and
  // "C." starts at 5 after the space.
  EXPECT_EQ(json(SentenceStore::spans(lone)), json(spans({{0, 4}, {5, 7}})));
}

}  // namespace
