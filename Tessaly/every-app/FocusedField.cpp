// FocusedField: construction and reading of text and selection.
#include "every-app/FocusedField.h"

#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Text.h"

namespace tessaly {

using namespace platform::ax;
using platform::foundation::clock;

namespace {

// The fallback stands in for an attribute that could not be read, so role and subrole always hold
// a string.
std::string textOr(const AXUIElement& element, std::string_view attribute, const char* fallback) {
  auto s = axString(element, attribute);
  return s ? platform::foundation::fromUTF16(*s) : std::string(fallback);
}

// An element that answers text markers for itself is a marker field when it is a web area or
// has no text value; one that also has a text value is read by value.
bool usesMarkers(const AXUIElement& element, const std::string& role) {
  auto r =
      AXUIElementCopyParameterizedAttributeValue(element, "AXTextMarkerRangeForUIElement", Value(element));
  if (!r.succeeded() || !r.value) return false;
  if (role == "AXWebArea") return true;
  return !axString(element, "AXValue").has_value();
}

// The marker range covering the element's whole content. It is asked again on each call, as an
// edit may change the content.
std::optional<TextMarkerRange> wholeRange(const AXUIElement& element) {
  auto r =
      AXUIElementCopyParameterizedAttributeValue(element, "AXTextMarkerRangeForUIElement", Value(element));
  if (!r.succeeded() || !r.value || !r.value->textMarkerRange()) return std::nullopt;
  return *r.value->textMarkerRange();
}

std::optional<TextMarker> markerOf(const AXUIElement& element, std::string_view attribute,
                                   const TextMarkerRange& range) {
  auto r = AXUIElementCopyParameterizedAttributeValue(element, attribute, Value(range));
  if (!r.succeeded() || !r.value || !r.value->textMarker()) return std::nullopt;
  return *r.value->textMarker();
}

}  // namespace

// These names are the ones makeBoundsFix() reads back, so the two functions must be changed
// together.
std::string_view FocusedField::rawValue(BoundsFix fix) {
  switch (fix) {
    case BoundsFix::none:
      return "none";
    case BoundsFix::flipped:
      return "flipped";
    case BoundsFix::relative:
      return "relative";
  }
  return "none";
}

// Accepts the exact names only; other text gives nullopt and leaves the choice of a default to the
// caller.
std::optional<FocusedField::BoundsFix> FocusedField::makeBoundsFix(std::string_view rawValue) {
  if (rawValue == "none") return BoundsFix::none;
  if (rawValue == "flipped") return BoundsFix::flipped;
  if (rawValue == "relative") return BoundsFix::relative;
  return std::nullopt;
}

// Members are initialized in the order the class declares them, so role and subrole must be
// declared before markers and secure, which read them. The parameters share the members' names and
// have been moved from, hence this->element.
FocusedField::FocusedField(AXUIElement element, AXUIElement app, std::int32_t pid, std::string bundleID)
    : element(std::move(element)),
      app(std::move(app)),
      pid(pid),
      bundleID(std::move(bundleID)),
      role(textOr(this->element, "AXRole", "?")),
      subrole(textOr(this->element, "AXSubrole", "-")),
      // A password field is not even asked for its value to tell its kind.
      markers(role != "AXSecureTextField" && subrole != "AXSecureTextField" &&
              usesMarkers(this->element, role)),
      secure(role == "AXSecureTextField" || subrole == "AXSecureTextField") {}

// Full text of the field. Secure fields give nothing. In a marker field a missing range gives
// nullopt, while a range without a readable string gives empty text.
std::optional<std::u16string> FocusedField::text() {
  if (secure) return std::nullopt;
  if (!markers) return axString(element, "AXValue");
  auto whole = wholeRange(element);
  if (!whole) return std::nullopt;
  return string(*whole).value_or(std::u16string());
}

// Available only for fields read by value; for the others a caller has to do without a serial.
std::optional<std::uint64_t> FocusedField::textSerial() {
  if (secure || markers) return std::nullopt;
  return AXUIElementTextSerial(element);
}

// Returns the selection in field offsets, which fit the string from text(). The marker branch gets
// them from offsets(); the value branch has to subtract the text offset itself.
std::optional<CFRange> FocusedField::selection() {
  if (secure) return std::nullopt;
  if (markers) {
    auto r = AXUIElementCopyAttributeValue(element, "AXSelectedTextMarkerRange");
    if (!r.succeeded() || !r.value || !r.value->textMarkerRange()) return std::nullopt;
    return offsets(*r.value->textMarkerRange());
  }
  auto range = axRange(element, "AXSelectedTextRange");
  if (!range) return std::nullopt;
  return CFRange{range->location - textOffset(), range->length};
}

// Reads the selected text directly from the element, without cutting it out of text(), so it needs
// no offsets.
std::optional<std::u16string> FocusedField::selectedText() {
  if (secure) return std::nullopt;
  if (!markers) return axString(element, "AXSelectedText");
  auto r = AXUIElementCopyAttributeValue(element, "AXSelectedTextMarkerRange");
  if (!r.succeeded() || !r.value || !r.value->textMarkerRange()) return std::nullopt;
  return string(*r.value->textMarkerRange());
}

std::optional<std::u16string> FocusedField::string(const TextMarkerRange& of) {
  if (secure) return std::nullopt;
  auto r = AXUIElementCopyParameterizedAttributeValue(element, "AXStringForTextMarkerRange", Value(of));
  if (!r.succeeded() || !r.value || !r.value->string()) return std::nullopt;
  return *r.value->string();
}

// Converts a marker range into offsets counted from fieldStart(). If one of the two ends cannot be
// placed, there is no result; a partial range is not returned.
std::optional<CFRange> FocusedField::offsets(const TextMarkerRange& of) {
  auto start = fieldStart();
  if (!start) return std::nullopt;
  auto ends = [&](std::string_view attribute,
                  AXTextMarkerRangeCopyMarkerFunction copy) -> std::optional<TextMarker> {
    // The element's own attribute is preferred. The looked-up function is the second choice and
    // may be null, so it is tested before the call.
    if (auto m = markerOf(element, attribute, of)) return m;
    if (copy) return copy(of);
    return std::nullopt;
  };
  auto a = ends("AXStartTextMarkerForTextMarkerRange", markerRangeCopyStart());
  if (!a) return std::nullopt;
  auto b = ends("AXEndTextMarkerForTextMarkerRange", markerRangeCopyEnd());
  if (!b) return std::nullopt;
  auto s = signedOffset(*start, *a);
  if (!s) return std::nullopt;
  auto e = signedOffset(*start, *b);
  if (!e) return std::nullopt;
  // Ends in reverse order would give a negative length. Offsets 4 and 9 give {4, 5}.
  if (*e < *s) return std::nullopt;
  return CFRange{*s, *e - *s};
}

// Distance between the element's character numbering and the start of the text it reports.
// Positions sent to the element add it and positions received subtract it. The value is reused
// until more than 0.5 has passed on the uptime clock, since reading it takes several requests.
std::int64_t FocusedField::textOffset() {
  auto now = clock().uptime();
  if (now - offsetChecked <= 0.5) return cachedOffset;
  offsetChecked = now;
  cachedOffset = readTextOffset();
  return cachedOffset;
}

// Looks for proof that the value is a slice of a longer text and returns where the slice starts.
// Without such proof it returns 0, which leaves positions unchanged. It calls text(), so text()
// must not depend on textOffset().
std::int64_t FocusedField::readTextOffset() {
  if (markers) return 0;
  auto value = text();
  if (!value) return 0;
  auto n = static_cast<std::int64_t>(value->size());
  auto count = AXUIElementCopyAttributeValue(element, "AXNumberOfCharacters");
  if (!count.succeeded() || !count.value) return 0;
  auto total = count.value->integer();
  // A value as long as the full character count is the whole text, so there is nothing to shift.
  if (!total || n >= *total) return 0;
  for (auto attribute : {"AXSharedCharacterRange", "AXVisibleCharacterRange"}) {
    auto r = axRange(element, attribute);
    // The range must be exactly as long as the value and fit in the total. With a value of 100
    // units, a total of 500 and a range {200, 100}, the offset is 200; a range {200, 90} proves
    // nothing and is passed over.
    if (r && r->location > 0 && r->length == n && r->location + n <= *total) return r->location;
  }
  return 0;
}

// Reads part of a value field by field offsets. Marker fields are refused here, as they use the
// overload that takes a marker range; so are empty ranges and negative locations.
std::optional<std::u16string> FocusedField::string(CFRange at) {
  if (secure || markers || at.length <= 0 || at.location < 0) return std::nullopt;
  auto value = AXValueCreate(CFRange{at.location + textOffset(), at.length});
  if (!value) return std::nullopt;
  auto r = AXUIElementCopyParameterizedAttributeValue(element, "AXStringForRange", *value);
  if (!r.succeeded() || !r.value || !r.value->string()) return std::nullopt;
  return *r.value->string();
}

// The three functions are looked up once, under the once-guard of function-local statics.
AXTextMarkerRangeCreateFunction FocusedField::markerRangeCreate() {
  // The function is found by name at run time, and a failed lookup is remembered just like a
  // successful one. Callers must check for null.
  static const auto f =
      reinterpret_cast<AXTextMarkerRangeCreateFunction>(lookupFunction("AXTextMarkerRangeCreate"));
  return f;
}

AXTextMarkerRangeCopyMarkerFunction FocusedField::markerRangeCopyStart() {
  static const auto f = reinterpret_cast<AXTextMarkerRangeCopyMarkerFunction>(
      lookupFunction("AXTextMarkerRangeCopyStartMarker"));
  return f;
}

AXTextMarkerRangeCopyMarkerFunction FocusedField::markerRangeCopyEnd() {
  static const auto f =
      reinterpret_cast<AXTextMarkerRangeCopyMarkerFunction>(lookupFunction("AXTextMarkerRangeCopyEndMarker"));
  return f;
}

}  // namespace tessaly
