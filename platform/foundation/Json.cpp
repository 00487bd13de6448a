/*
 * Holds a JSON document as a tree of Values and converts it from and to text. Scalars and strings
 * sit inside the Value itself, while arrays and objects sit behind shared pointers, so copying a
 * Value shares its containers and the mutable accessors clone a shared one before handing it out.
 * parseJSON runs a Parser that moves one cursor forward through the bytes and builds the tree by
 * recursion; serializeJSON runs a Writer that walks the tree and appends to one string. Both stop
 * at the same nesting limit and report failure as an empty optional, without a partial result.
 */
#include "platform/foundation/Json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/foundation/Text.h"
#include "platform/foundation/TextDecoding.h"

namespace platform::foundation {

// ---- Value ---------------------------------------------------------------------------------

std::optional<bool> Value::asBool() const {
  if (auto b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

// A stored 3.0 gives 3 and -0.0 gives 0, while 3.5 gives nothing: a double is converted when no
// part of it would be lost, never rounded.
std::optional<std::int64_t> Value::asInt() const {
  if (auto i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto d = std::get_if<double>(&v_)) {
    // -2^63 is exact as a double, 2^63 is the first value past the range; NaN fails both tests.
    if (*d >= -9223372036854775808.0 && *d < 9223372036854775808.0 && std::trunc(*d) == *d)
      return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded here: 9007199254740993 comes back as 9007199254740992. Use
// asInt() where every digit counts.
std::optional<double> Value::asDouble() const {
  if (auto d = std::get_if<double>(&v_)) return *d;
  if (auto i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}

const std::string* Value::asString() const { return std::get_if<std::string>(&v_); }

// The pointer is borrowed from the shared storage, so it is good while some Value still holds that
// array. It is also null when the value has the array type but its shared pointer is empty.
const Array* Value::asArray() const {
  if (auto a = std::get_if<std::shared_ptr<Array>>(&v_)) return a->get();
  return nullptr;
}

const Object* Value::asObject() const {
  if (auto o = std::get_if<std::shared_ptr<Object>>(&v_)) return o->get();
  return nullptr;
}

// Copy on write. The pointer is for immediate use: if this Value is copied while a caller still
// holds it, the copy shares the same storage and later writes through the pointer show up in both.
// Ask again after any copy.
Array* Value::mutableArray() {
  auto a = std::get_if<std::shared_ptr<Array>>(&v_);
  if (!a) return nullptr;
  if (!*a) *a = std::make_shared<Array>();
  // The clone is one level deep. Nested containers stay shared with the other holders until they
  // are themselves reached through a mutable accessor, which clones them in turn.
  if (a->use_count() > 1) *a = std::make_shared<Array>(**a);
  return a->get();
}

Object* Value::mutableObject() {
  auto o = std::get_if<std::shared_ptr<Object>>(&v_);
  if (!o) return nullptr;
  if (!*o) *o = std::make_shared<Object>();
  if (o->use_count() > 1) *o = std::make_shared<Object>(**o);
  return o->get();
}

// The key is copied into a std::string because the map's default ordering has no lookup by
// string_view. The result points into a map node, so adding other members leaves it valid, but
// erasing this one does not.
const Value* Value::find(std::string_view key) const {
  const Object* object = asObject();
  if (!object) return nullptr;
  auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &it->second;
}

// A missing key, a member of another type and a receiver that is no object all give the same empty
// result; use find() to tell them apart.
std::optional<std::string> Value::string(std::string_view key) const {
  if (auto v = find(key))
    if (auto s = v->asString()) return *s;
  return std::nullopt;
}

// Follows asInt(), so a member written as 3.0 is accepted as 3.
std::optional<std::int64_t> Value::integer(std::string_view key) const {
  if (auto v = find(key)) return v->asInt();
  return std::nullopt;
}

std::optional<double> Value::number(std::string_view key) const {
  if (auto v = find(key)) return v->asDouble();
  return std::nullopt;
}

std::optional<bool> Value::boolean(std::string_view key) const {
  if (auto v = find(key)) return v->asBool();
  return std::nullopt;
}

// Compares by stored type first, so the integer 1 and the double 1.0 differ even though asDouble()
// gives the same for both.
bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::Null:
      return true;
    case Value::Type::Bool:
      return *a.asBool() == *b.asBool();
    case Value::Type::Int:
      return std::get<std::int64_t>(a.v_) == std::get<std::int64_t>(b.v_);
    // Ordinary floating-point equality: 0.0 equals -0.0, and NaN differs from itself.
    case Value::Type::Double:
      return std::get<double>(a.v_) == std::get<double>(b.v_);
    case Value::Type::String:
      return *a.asString() == *b.asString();
    case Value::Type::Array: {
      const Array* x = a.asArray();
      const Array* y = b.asArray();
      // Values that share storage are equal without a walk through the elements. This holds even
      // if the array contains a NaN, which an element-by-element comparison would call unequal.
      if (x == y) return true;
      // An empty shared pointer counts as an empty array, matching mutableArray(), which turns it
      // into one.
      if (!x || !y) return (x ? x->empty() : true) && (y ? y->empty() : true);
      return *x == *y;
    }
    case Value::Type::Object: {
      const Object* x = a.asObject();
      const Object* y = b.asObject();
      if (x == y) return true;
      if (!x || !y) return (x ? x->empty() : true) && (y ? y->empty() : true);
      return *x == *y;
    }
  }
  return false;
}

// ---- Parser --------------------------------------------------------------------------------
//
// A recursive-descent parser over the bytes. Strings must be UTF-8; a byte sequence that forms
// no character makes the document invalid, as it does for the platform's JSON reader (there is
// no text to give back for it). Surrogate code points that arrive as raw WTF-8 bytes are kept,
// since narrow strings of this system may carry them. Escaped lone surrogates become their
// WTF-8 bytes; an escaped high surrogate followed by an escaped low one becomes the character.

namespace {

// Bounds the recursion of both Parser and Writer. Each counts the outermost container as level 1,
// so 512 nested arrays pass, the 513th fails, and any nesting that was parsed can also be written.
constexpr int kMaxDepth = 512;

// Each parse function expects p_ on the first byte of its item and leaves it just past the last
// one on success. After a failure p_ may be anywhere, so the false must travel straight up to
// document(). The text is not copied and has to outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Value> document() {
    skipSpace();
    Value value;
    if (!parseValue(value, 0)) return std::nullopt;
    skipSpace();
    // One value must fill the whole text, so "1 2" is refused here although "1" parsed well.
    if (p_ != end_) return std::nullopt;
    return value;
  }

 private:
  const char* p_;
  const char* end_;

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The length is tested first so that memcmp stays within the text. What follows the word is not
  // looked at: "nullx" passes here and fails in the caller, which finds an x where it wants a
  // separator or the end.
  bool literal(const char* word, std::size_t length) {
    if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) return false;
    p_ += length;
    return true;
  }

  // The first byte alone decides the kind of value, with white space already skipped by the
  // caller. depth is the number of containers open around this value.
  bool parseValue(Value& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return parseObject(out, depth + 1);
      case '[':
        return parseArray(out, depth + 1);
      case '"': {
        std::string s;
        if (!parseString(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 't':
        if (!literal("true", 4)) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!literal("false", 5)) return false;
        out = Value(false);
        return true;
      case 'n':
        if (!literal("null", 4)) return false;
        out = Value();
        return true;
      default:
        // Anything else is tried as a number; parseNumber refuses whatever does not start with a
        // digit or a minus sign, including a stray bracket or comma.
        return parseNumber(out);
    }
  }

  bool parseArray(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;  // [
    Array array;
    skipSpace();
    // The empty array is handled before the loop so that the loop can insist on a value after each
    // comma. That is what makes "[1,]" an error.
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = Value(std::move(array));
      return true;
    }
    for (;;) {
      skipSpace();
      // The element is parsed in place. The reference from back() stays good because the nested
      // calls work on arrays of their own and do not grow this one.
      array.emplace_back();
      if (!parseValue(array.back(), depth)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      out = Value(std::move(array));
      return true;
    }
  }

  bool parseObject(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;  // {
    Object object;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = Value(std::move(object));
      return true;
    }
    std::string key;
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      // parseString appends, so without the clear a second key would begin with the text of the
      // first.
      key.clear();
      if (!parseString(key)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      Value member;
      if (!parseValue(member, depth)) return false;
      // A repeated key keeps its last value, as the browsers' JSON.parse does.
      object.insert_or_assign(key, std::move(member));
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      out = Value(std::move(object));
      return true;
    }
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four digits after "\u".
  bool hex4(char32_t& unit) {
    // p_ moves only once all four digits have proved valid. Each digit shifts the earlier ones up
    // by four bits, so "00e9" gives 0xE9.
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexDigit(p_[i]);
      if (d < 0) return false;
      unit = (unit << 4) | static_cast<char32_t>(d);
    }
    p_ += 4;
    return true;
  }

  // A low surrogate right after a high one, however each was written (escaped or as raw WTF-8
  // bytes), joins it into the one character they form, so a parsed string never holds a
  // surrogate pair in WTF-8 form and writing it out and reading it back gives the same bytes.
  static void appendCodePoint(std::string& out, char32_t c) {
    // A surrogate takes three bytes in WTF-8, so a shorter string cannot end in one.
    if (c >= 0xDC00 && c <= 0xDFFF && out.size() >= 3) {
      const auto b0 = static_cast<unsigned char>(out[out.size() - 3]);
      const auto b1 = static_cast<unsigned char>(out[out.size() - 2]);
      const auto b2 = static_cast<unsigned char>(out[out.size() - 1]);
      if (b0 == 0xED && b1 >= 0xA0 && b1 <= 0xAF) {
        char32_t high = 0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
        out.resize(out.size() - 3);
        appendUTF8(out, 0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00));
        return;
      }
    }
    appendUTF8(out, c);
  }

  // Appends the decoded text to out. Each round copies a plain run, then deals with the one byte
  // that ended it: the closing quote, a control character, a multi-byte sequence or an escape.
  bool parseString(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      // Copy the longest run of plain ASCII at once.
      const char* run = p_;
      while (p_ < end_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;  // control characters must be escaped
      if (c >= 0x80) {
        std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        auto d = text_detail::decodeWTF8(rest, 0);
        if (!d.valid) return false;
        // Only a low surrogate can complete a pair, so it alone takes the joining path; other
        // sequences, high surrogates included, are copied byte for byte.
        if (d.codePoint >= 0xDC00 && d.codePoint <= 0xDFFF)
          appendCodePoint(out, d.codePoint);
        else
          out.append(p_, d.length);
        p_ += d.length;
        continue;
      }
      // A backslash.
      ++p_;
      if (p_ == end_) return false;
      // Steps past the escape letter as well, so hex4 starts on the first digit.
      switch (*p_++) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t unit;
          if (!hex4(unit)) return false;
          // The two halves of an escaped pair arrive in separate rounds: the high one is stored as
          // it is, and the low one finds it at the end of out and merges with it.
          appendCodePoint(out, unit);
          break;
        }
        default:
          return false;
      }
    }
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar by hand before converting, because from_chars also takes forms that
  // JSON forbids, such as "01", "1." and "inf".
  bool parseNumber(Value& out) {
    const char* start = p_;
    const char* q = p_;
    if (q < end_ && *q == '-') ++q;
    if (q == end_) return false;
    const char* intStart = q;
    // A leading zero ends the integer part. In "01" the 1 is left unread, and the caller refuses
    // it.
    if (*q == '0') {
      ++q;
    } else if (*q >= '1' && *q <= '9') {
      while (q < end_ && isDigit(*q)) ++q;
    } else {
      return false;
    }
    const char* intEnd = q;
    bool integral = true;
    if (q < end_ && *q == '.') {
      integral = false;
      ++q;
      if (q == end_ || !isDigit(*q)) return false;
      while (q < end_ && isDigit(*q)) ++q;
    }
    const char* expStart = nullptr;
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      integral = false;
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      expStart = q;
      if (q == end_ || !isDigit(*q)) return false;
      while (q < end_ && isDigit(*q)) ++q;
    }
    p_ = q;
    // "-0" is an integer by this rule and becomes plain 0, whereas "-0.0" stays a double and keeps
    // its sign.
    if (integral) {
      std::int64_t i = 0;
      auto r = std::from_chars(start, q, i);
      if (r.ec == std::errc() && r.ptr == q) {
        out = Value(static_cast<long long>(i));
        return true;
      }
      // Too large for 64 bits: it is a double, like any other number.
    }
    double d = 0;
    auto r = std::from_chars(start, q, d);
    if (r.ec == std::errc() && r.ptr == q) {
      out = Value(d);
      return true;
    }
    if (r.ec != std::errc::result_out_of_range) return false;
    // Out of range is either an underflow, which is zero, or an overflow, which no double holds
    // and which could never be written back: an error. The decimal exponent tells them apart.
    long long exponent = 0;
    // expStart lies after any sign, so the byte before it is the sign or the letter e itself.
    if (expStart) {
      bool negative = expStart[-1] == '-';
      // Stops adding digits once the value reaches 100000, so a very long exponent cannot overflow
      // the counter.
      for (const char* e = expStart; e < q && exponent < 100000; ++e) exponent = exponent * 10 + (*e - '0');
      if (negative) exponent = -exponent;
    }
    // Position of the first significant digit relative to the decimal point.
    const char* digit = intStart;
    // Counts integer digits from the first non-zero one, or, when there are none, minus the zeros
    // that follow the point: 250 gives 3 and 0.001 gives -2.
    long long magnitude = 0;
    while (digit < intEnd && *digit == '0') ++digit;
    if (digit < intEnd) {
      magnitude = intEnd - digit;
    } else if (intEnd < q && *intEnd == '.') {
      const char* f = intEnd + 1;
      while (f < q && *f == '0') {
        ++f;
        --magnitude;
      }
    }
    // Doubles end near 1e308 and 1e-324, so for a number outside them the sign of the sum is
    // enough. "1e400" gives 401 and is an error; "-1e-400" gives -399 and becomes -0.0.
    if (exponent + magnitude > 0) return false;
    out = Value(*start == '-' ? -0.0 : 0.0);
    return true;
  }
};

// ---- Serialiser ----------------------------------------------------------------------------

class Writer {
 public:
  // Appends to a string owned by the caller, which must outlive the writer. When write() returns
  // false, that string holds a broken-off document and has to be thrown away.
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  bool write(const Value& value, int depth) {
    switch (value.type()) {
      case Value::Type::Null:
        out_ += "null";
        return true;
      case Value::Type::Bool:
        out_ += *value.asBool() ? "true" : "false";
        return true;
      case Value::Type::Int: {
        // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion
        // cannot run out of room and its error code needs no check.
        char buffer[24];
        auto r = std::to_chars(buffer, buffer + sizeof buffer, *value.asInt());
        out_.append(buffer, r.ptr);
        return true;
      }
      case Value::Type::Double:
        return writeDouble(*value.asDouble());
      case Value::Type::String:
        writeString(*value.asString());
        return true;
      case Value::Type::Array:
        return writeArray(*value.asArray(), depth + 1);
      case Value::Type::Object:
        return writeObject(*value.asObject(), depth + 1);
    }
    return false;
  }

 private:
  std::string& out_;
  bool pretty_;

  // Starts a line indented by two spaces a level; in compact mode it adds nothing, so callers need
  // not test for it.
  void newline(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  bool writeDouble(double d) {
    if (!std::isfinite(d)) return false;
    char buffer[40];
    // Without a precision, to_chars gives the shortest text that reads back as the same double.
    // Two bytes are held back for the ".0" that may follow.
    auto r = std::to_chars(buffer, buffer + sizeof buffer - 2, d);
    // An integral double keeps a fraction so that it reads back as a double, not an integer.
    bool plain = true;
    for (const char* c = buffer; c < r.ptr; ++c)
      if (*c == '.' || *c == 'e') plain = false;
    // 3.0 comes out as "3" and is completed to "3.0"; 0.5 and 1e+30 already read back as doubles
    // and stay as they are.
    if (plain) {
      *r.ptr++ = '.';
      *r.ptr++ = '0';
    }
    out_.append(buffer, r.ptr);
    return true;
  }

  // Copies runs of plain ASCII whole and stops at bytes that need a decision. Object keys pass
  // through here too, so they are escaped just like values.
  void writeString(const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    const char* data = s.data();
    const std::size_t size = s.size();
    std::size_t i = 0;
    while (i < size) {
      std::size_t run = i;
      while (i < size) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i;
      }
      out_.append(data + run, i - run);
      if (i == size) break;
      const unsigned char c = static_cast<unsigned char>(data[i]);
      if (c >= 0x80) {
        auto d = text_detail::decodeWTF8(s, i);
        if (!d.valid) {
          out_ += "\\ufffd";  // the output is always well-formed UTF-8
        } else if ((d.codePoint >= 0xD800 && d.codePoint <= 0xDFFF) || d.codePoint == 0x2028 ||
                   d.codePoint == 0x2029) {
          // Lone surrogates can only travel as escapes. The two line separators are legal JSON
          // but end a line in older script parsers, and messages are evaluated inside scripts.
          out_ += "\\u";
          // Four hex digits are enough, since all the characters sent this way lie below 0x10000.
          out_ += kHex[(d.codePoint >> 12) & 0xF];
          out_ += kHex[(d.codePoint >> 8) & 0xF];
          out_ += kHex[(d.codePoint >> 4) & 0xF];
          out_ += kHex[d.codePoint & 0xF];
        } else {
          out_.append(data + i, d.length);
        }
        i += d.length;
        continue;
      }
      ++i;
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
      }
    }
    out_ += '"';
  }

  bool writeArray(const Array& array, int depth) {
    if (depth > kMaxDepth) return false;
    out_ += '[';
    bool first = true;
    for (const Value& item : array) {
      if (!first) out_ += ',';
      first = false;
      newline(depth);
      if (!write(item, depth)) return false;
    }
    // Puts the closing bracket on its own line, one level further out. An empty array skips this
    // and stays "[]" in pretty mode too.
    if (!array.empty()) newline(depth - 1);
    out_ += ']';
    return true;
  }

  bool writeObject(const Object& object, int depth) {
    if (depth > kMaxDepth) return false;
    out_ += '{';
    bool first = true;
    // The map iterates in key order, so the order in which members were added does not show in the
    // output.
    for (const auto& [key, item] : object) {
      if (!first) out_ += ',';
      first = false;
      newline(depth);
      writeString(key);
      out_ += pretty_ ? " : " : ":";
      if (!write(item, depth)) return false;
    }
    if (!object.empty()) newline(depth - 1);
    out_ += '}';
    return true;
  }
};

}  // namespace

// The resulting tree owns its strings, so the text may go away after the call.
std::optional<Value> parseJSON(std::string_view text) { return Parser(text).document(); }

std::optional<std::string> serializeJSON(const Value& value, JSONOptions options) {
  std::string out;
  Writer writer(out, options.prettyPrinted);
  if (!writer.write(value, 0)) return std::nullopt;
  return out;
}

}  // namespace platform::foundation
