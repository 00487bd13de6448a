/*
 * Pins down how JSON text becomes a Value and how a Value becomes text again. Most tests send text
 * through parseJSON and compare the result, or what serializeJSON writes for it, with exact bytes.
 * Number types, lone UTF-16 halves and double precision must survive that trip, while malformed
 * text and non-finite numbers must be refused. Other tests cover the accessors, the copy made when
 * a shared container is changed, and random input that checks the round trip as a whole.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "platform/foundation/Json.h"
#include "platform/foundation/Text.h"

namespace pf = platform::foundation;
using pf::Value;

namespace {

// A refused value turns into text that is not JSON, so it shows as a mismatch in the comparison
// instead of reading an empty optional.
std::string write(const Value& v) { return pf::serializeJSON(v).value_or("<absent>"); }

// Documents already in the compact form the serialiser writes: they must come back byte for byte.
TEST(Json, CanonicalDocumentsRoundTripExactly) {
  // These fix the output form as well as the parsing: doubles keep a point or an exponent, so 1.0
  // does not shrink to 1, control characters use the short escape where there is one, and hex
  // digits are lower case.
  const char* cases[] = {
      "null",
      "true",
      "false",
      "0",
      "-1",
      "9223372036854775807",
      "-9223372036854775808",
      "0.5",
      "-0.0",
      "1.0",
      "1e+21",
      "1.5e-07",
      "\"\"",
      "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
      "\"quote \\\" backslash \\\\ slash / tab \\t nl \\n cr \\r bs \\b ff \\f nul \\u0000 esc \\u001b\"",
      "\"lone \\ud800 and \\udfff\"",
      "[]",
      "{}",
      "[1,2.5,\"x\",null,true,[],{}]",
      "{\"a\":{\"b\":[{\"c\":null}]},\"b\":1}",
  };
  for (const char* text : cases) {
    auto parsed = pf::parseJSON(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(write(*parsed), text);
  }
}

// The spelling decides the type, not the value: a point or an exponent makes a Double, so 1e0 is
// one though it equals 1. Plain digits make an Int unless they don't fit in 64 bits.
TEST(Json, KeepsBooleansIntegersAndDoublesApart) {
  struct Case {
    const char* text;
    Value::Type type;
  };
  const Case cases[] = {
      {"true", Value::Type::Bool},
      {"1", Value::Type::Int},
      {"1.0", Value::Type::Double},
      {"1e0", Value::Type::Double},
      {"-0", Value::Type::Int},
      {"-0.0", Value::Type::Double},
      {"9223372036854775807", Value::Type::Int},
      {"9223372036854775808", Value::Type::Double},  // one past the 64-bit range
      {"-9223372036854775809", Value::Type::Double},
      {"123456789012345678901234567890", Value::Type::Double},
  };
  for (const auto& c : cases) {
    auto v = pf::parseJSON(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_FALSE(pf::parseJSON("true")->asInt());
  EXPECT_FALSE(pf::parseJSON("true")->asDouble());
  EXPECT_FALSE(pf::parseJSON("1")->asBool());
  // Equality takes the type into account, so an equal number of another type is a different Value.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(true), Value(1));
  EXPECT_EQ(write(Value(3.0)), "3.0");  // an integral double stays a double on the way back
  EXPECT_EQ(pf::parseJSON(write(Value(3.0)))->type(), Value::Type::Double);
}

TEST(Json, NumberEdgeCases) {
  EXPECT_EQ(pf::parseJSON("9223372036854775807")->asInt(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(pf::parseJSON("-9223372036854775808")->asInt(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(pf::parseJSON("9223372036854775808")->asDouble(), 9223372036854775808.0);
  auto negativeZero = pf::parseJSON("-0.0");
  EXPECT_TRUE(std::signbit(*negativeZero->asDouble()));
  // Reading -0.0 as an integer is allowed, since it is integral, but the sign is lost.
  EXPECT_EQ(negativeZero->asInt(), 0);
  EXPECT_EQ(pf::parseJSON("-0")->asInt(), 0);
  // No double holds these: an error rather than an infinity that could never be written back.
  EXPECT_FALSE(pf::parseJSON("1e400"));
  EXPECT_FALSE(pf::parseJSON("-1e400"));
  EXPECT_FALSE(pf::parseJSON("[1.8e308]"));
  // Too small to hold: zero, keeping the sign.
  EXPECT_EQ(pf::parseJSON("1e-400")->asDouble(), 0.0);
  EXPECT_TRUE(std::signbit(*pf::parseJSON("-1e-400")->asDouble()));
  // The exponent alone is within a double's range; it is the leading zeros that push the value
  // below the smallest one. Looking at the exponent by itself would not be enough to decide.
  EXPECT_EQ(pf::parseJSON("0.000000000000000000000000000000000000001e-300")->asDouble(), 0.0);
  // The smallest positive double and, on the next line, the largest finite one: both ends of the
  // range must still parse exactly.
  EXPECT_EQ(pf::parseJSON("5e-324")->asDouble(), 5e-324);
  EXPECT_EQ(pf::parseJSON("1.7976931348623157e308")->asDouble(), 1.7976931348623157e308);
  EXPECT_EQ(pf::parseJSON("0.1")->asDouble(), 0.1);

  // asInt of a double only when it is integral and in range.
  struct AsInt {
    double d;
    std::optional<std::int64_t> expected;
  };
  const AsInt asInts[] = {
      {2.0, 2},
      {-3.0, -3},
      {2.5, std::nullopt},
      {9223372036854775808.0, std::nullopt},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {1e300, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : asInts) EXPECT_EQ(Value(c.d).asInt(), c.expected) << c.d;

  // The comparison is exact, so the serialiser has to write enough digits to name the same double:
  // 0.1 + 0.2 must not come back as 0.3.
  for (double d : {0.1 + 0.2, 1.0 / 3, 1e-7, 123456789.125, -2.5e-300, 1e16, 4.35})
    EXPECT_EQ(pf::parseJSON(write(Value(d)))->asDouble(), d) << write(Value(d));
}

TEST(Json, NonFiniteDoublesCannotBeWritten) {
  EXPECT_FALSE(pf::serializeJSON(Value(std::numeric_limits<double>::quiet_NaN())));
  // One bad number anywhere inside a container makes the whole document unwritable, rather than
  // being replaced or dropped.
  EXPECT_FALSE(pf::serializeJSON(Value(pf::Array{1, std::numeric_limits<double>::infinity()})));
  EXPECT_FALSE(pf::serializeJSON(Value(pf::Object{{"x", -std::numeric_limits<double>::infinity()}})));
}

TEST(Json, LoneSurrogatesRoundTripBothWays) {
  // Escaped lone halves become their WTF-8 bytes, which are the UTF-16 text they stood for.
  auto high = pf::parseJSON("\"\\uD800\"");
  ASSERT_TRUE(high);
  EXPECT_EQ(*high->asString(), "\xED\xA0\x80");
  EXPECT_EQ(write(*high), "\"\\ud800\"");
  EXPECT_EQ(pf::toUTF16(*pf::parseJSON("\"a\\uDC00\"")->asString()),
            u"a" + std::u16string(1, char16_t(0xDC00)));
  // A valid pair is the real character.
  EXPECT_EQ(*pf::parseJSON("\"\\uD83D\\uDE00\"")->asString(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(write(*pf::parseJSON("\"\\uD83D\\uDE00\"")), "\"\xF0\x9F\x98\x80\"");
  // Halves written as raw WTF-8 bytes, or one raw and one escaped, join the same way.
  EXPECT_EQ(*pf::parseJSON("\"\xED\xA0\xBD\xED\xB8\x80\"")->asString(), "\xF0\x9F\x98\x80");
  // The bytes ED B8 80 are the half DE00, so an escaped D83D followed by them joins into one
  // character just as two escapes would.
  EXPECT_EQ(*pf::parseJSON("\"\\uD83D\xED\xB8\x80\"")->asString(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(*pf::parseJSON("\"\xED\xA0\x80\"")->asString(), "\xED\xA0\x80");
  // Two halves in the wrong order, or a half before a non-surrogate escape, stay apart.
  EXPECT_EQ(write(*pf::parseJSON("\"\\uDE00\\uD83D\"")), "\"\\ude00\\ud83d\"");
  EXPECT_EQ(write(*pf::parseJSON("\"\\uD83D\\u0041\"")), "\"\\ud83dA\"");
  // The first half has no partner and stays alone; the second joins with the DE00 after it.
  EXPECT_EQ(write(*pf::parseJSON("\"\\uD83D\\uD83D\\uDE00\"")), "\"\\ud83d\xF0\x9F\x98\x80\"");

  // Text cut at UTF-16 offsets survives a message: UTF-16 -> value -> JSON -> value -> UTF-16.
  const std::u16string cut =
      u"x" + std::u16string(1, char16_t(0xD83D)) + u"y" + std::u16string(1, char16_t(0xDE00));
  auto message = write(Value(pf::Object{{"text", pf::fromUTF16(cut)}}));
  // The lone halves go out as escapes and not as raw WTF-8, which is why the message passes as
  // strict UTF-8. The "y" between them keeps them from joining on the way back.
  EXPECT_TRUE(pf::isStrictUTF8(message));
  EXPECT_EQ(pf::toUTF16(*pf::parseJSON(message)->string("text")), cut);
}

TEST(Json, OutputIsAlwaysWellFormedUTF8) {
  // Strings built elsewhere may hold broken bytes; what is written must still be JSON.
  auto out =
      write(Value(std::string("a\xFF\xC3"
                              "b")));
  // Each broken byte is replaced by itself: FF can't occur in UTF-8, and C3 starts a sequence that
  // "b" doesn't continue. The literal is split because \xC3b would read the b as a hex digit.
  EXPECT_EQ(out, "\"a\\ufffd\\ufffdb\"");
  EXPECT_EQ(write(Value("line\xE2\x80\xA8sep")), "\"line\\u2028sep\"");
  EXPECT_EQ(write(Value(std::string("\x7F", 1))), "\"\x7F\"");
}

TEST(Json, MalformedDocumentsAreErrors) {
  const char* cases[] = {
      "",
      " ",
      "nul",
      "True",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "{'a':1}",
      "{1:2}",
      "[1 2]",
      "[1",
      "{\"a\":[}",
      "01",
      "-",
      "+1",
      "1.",
      ".5",
      "1e",
      "1e+",
      "0x10",
      "NaN",
      "Infinity",
      "-Infinity",
      "\"unterminated",
      "\"bad escape \\x41\"",
      "\"short \\u12\"",
      "\"\\u12G4\"",
      "\"tab\tinside\"",
      "\"nl\ninside\"",
      "\"bad byte \xFF\"",
      "\"overlong \xC0\xAF\"",
      "\"truncated \xE2\x82\"",
      "1 2",
      "[] x",
      "// comment\n1",
      "\xEF\xBB\xBF{}",
  };
  for (const char* text : cases) EXPECT_FALSE(pf::parseJSON(text)) << pf::escapeControl(text);
  // The explicit length takes in the zero byte after the bracket, which must count as trailing
  // garbage. Passed as a plain C string, the text would end before it and parse.
  EXPECT_FALSE(pf::parseJSON(std::string_view("[1]\0", 4)));
  EXPECT_TRUE(pf::parseJSON(" \t\r\n[ 1 , { \"a\" : 2 } ] \n"));
}

TEST(Json, NestingIsLimitedTo512Levels) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(pf::parseJSON(nested(512, '[', ']')));
  EXPECT_FALSE(pf::parseJSON(nested(513, '[', ']')));
  // Objects count towards the same limit as arrays: 513 of them around a 1 are one level too many.
  std::string objects;
  for (int i = 0; i < 513; ++i) objects += "{\"k\":";
  objects += "1" + std::string(513, '}');
  EXPECT_FALSE(pf::parseJSON(objects));
  // Far deeper input fails fast instead of exhausting the stack.
  EXPECT_FALSE(pf::parseJSON(std::string(10'000'000, '[')));
  auto deep = pf::parseJSON(nested(512, '[', ']'));
  // The serialiser has to manage the deepest document that the parser lets through.
  EXPECT_EQ(write(*deep), nested(512, '[', ']'));
}

TEST(Json, DuplicateKeysKeepTheLastValue) { EXPECT_EQ(pf::parseJSON("{\"a\":1,\"a\":2}")->integer("a"), 2); }

TEST(Json, AccessorsAnswerOnlyForTheirType) {
  auto v = *pf::parseJSON("{\"s\":\"x\",\"i\":7,\"d\":2.5,\"b\":false,\"n\":null,\"a\":[1],\"o\":{}}");
  EXPECT_EQ(v.string("s"), "x");
  EXPECT_EQ(v.integer("i"), 7);
  // number takes an Int as well as a Double, but the integer accessor below does not take 2.5.
  EXPECT_EQ(v.number("i"), 7.0);
  EXPECT_EQ(v.number("d"), 2.5);
  EXPECT_FALSE(v.integer("d"));
  EXPECT_EQ(v.boolean("b"), false);
  EXPECT_FALSE(v.boolean("i"));
  EXPECT_FALSE(v.string("i"));
  EXPECT_FALSE(v.string("missing"));
  // A member that is null is still found, as a pointer to a null Value; a null pointer means there
  // is no such member.
  ASSERT_TRUE(v.find("n"));
  EXPECT_TRUE(v.find("n")->isNull());
  EXPECT_TRUE(v.find("a")->asArray());
  EXPECT_FALSE(v.find("a")->asObject());
  // Asking a value of the wrong type is no error: it answers with a null pointer.
  EXPECT_EQ(Value(5).find("x"), nullptr);
  EXPECT_EQ(Value("s").mutableArray(), nullptr);
}

TEST(Json, MutationCopiesSharedContainersFirst) {
  Value original(pf::Array{1, 2});
  // The copy shares the array until one side asks for a mutable one, and then that side gets its
  // own. The original still has two elements while the copy has three.
  Value copy = original;
  copy.mutableArray()->push_back(3);
  EXPECT_EQ(original.asArray()->size(), 2u);
  EXPECT_EQ(copy.asArray()->size(), 3u);

  Value object(pf::Object{{"a", 1}});
  Value other = object;
  (*other.mutableObject())["b"] = true;
  EXPECT_FALSE(object.find("b"));
  EXPECT_EQ(other.boolean("b"), true);

  // A sole owner mutates in place.
  const pf::Array* before = original.asArray();
  original.mutableArray()->push_back(4);
  EXPECT_EQ(original.asArray(), before);
}

TEST(Json, PrettyPrintingReadsBackTheSame) {
  auto v = *pf::parseJSON("{\"a\":[1,{\"b\":null}],\"c\":\"d\",\"e\":[],\"f\":{}}");
  auto pretty = pf::serializeJSON(v, {.prettyPrinted = true});
  ASSERT_TRUE(pretty);
  EXPECT_NE(pretty->find('\n'), std::string::npos);
  // The empty array and object are in the sample because they are easy to get wrong when line
  // breaks and indentation are added.
  EXPECT_EQ(pf::parseJSON(*pretty), v);
}

// Random and mutated input: nothing crashes, and whatever parses is written and read back equal.
TEST(Json, RandomInputNeverBreaksTheParser) {
  const std::string seeds[] = {
      "{\"text\":\"caf\xC3\xA9 \\ud83d\\ude00 \\ud800\",\"n\":[1,-2.5e10,true,null],\"o\":{\"x\":{}}}",
      "[0,-0,0.0,1e-400,9223372036854775807,9223372036854775808,\"\\u0000\\\"\\\\\"]",
      "{\"a\":[[[[[[[[{\"b\":\"\xF0\x9F\x98\x80\"}]]]]]]]]}",
  };
  // Made of JSON punctuation, digits, the letters of true, false and null, and bytes that form
  // lone halves or broken UTF-8, so that random strings have some chance of parsing.
  const char alphabet[] = "{}[]\":,.-+eE0123456789 \\u\ttrufalsn/\xED\xA0\x80\xBD\xB8\xC3\xA9\xFF\xF0\x9F";
  // The fixed seed repeats the same inputs on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 random(20240521);
  // Gives an index from 0 to n - 1. n must not be 0, as n - 1 would wrap around; the check for
  // empty input in the edit loop keeps to that.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  int parsed = 0;
  for (int round = 0; round < 200'000; ++round) {
    std::string input;
    // Even rounds build up to 39 characters from nothing. Odd rounds make one to four edits to a
    // valid document, which stays close enough to JSON to reach deeper code.
    if (round % 2 == 0) {
      std::size_t length = pick(40);
      for (std::size_t i = 0; i < length; ++i) input += alphabet[pick(sizeof alphabet - 1)];
    } else {
      input = seeds[pick(std::size(seeds))];
      for (std::size_t edits = 1 + pick(4); edits > 0 && !input.empty(); --edits) {
        std::size_t at = pick(input.size());
        switch (pick(3)) {
          case 0:
            input[at] = alphabet[pick(sizeof alphabet - 1)];
            break;
          case 1:
            input.erase(at, 1);
            break;
          default:
            // An inserted byte can have any value, including zero and bytes that are not in the
            // alphabet.
            input.insert(at, 1, static_cast<char>(pick(256)));
        }
      }
    }
    auto value = pf::parseJSON(input);
    if (!value) continue;
    ++parsed;
    auto text = pf::serializeJSON(*value);
    ASSERT_TRUE(text) << pf::escapeControl(input);
    ASSERT_TRUE(pf::isStrictUTF8(*text)) << pf::escapeControl(input);
    auto again = pf::parseJSON(*text);
    ASSERT_TRUE(again) << pf::escapeControl(*text);
    ASSERT_EQ(*again, *value) << pf::escapeControl(input);
    // Writing the value read back must give the same text again, so the output is stable after one
    // pass.
    ASSERT_EQ(pf::serializeJSON(*again), text);
  }
  EXPECT_GT(parsed, 1000);  // the loop really reached the serialiser
}

}  // namespace
