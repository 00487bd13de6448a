// FocusedField: the diagnostic description of which text-marker and index requests a field's
// element supports. Kept apart from the marker lookups because it measures a box through the
// field geometry.
#include "every-app/FocusedField.h"
#include "platform/ax/Accessibility.h"

namespace tessaly {

using namespace platform::ax;

namespace {

std::optional<Value> ask(const AXUIElement& element, std::string_view attribute, const Value& parameter) {
  auto r = AXUIElementCopyParameterizedAttributeValue(element, attribute, parameter);
  if (!r.succeeded()) return std::nullopt;
  return std::move(r.value);
}

std::optional<TextMarker> askMarker(const AXUIElement& element, std::string_view attribute,
                                    const Value& parameter) {
  auto v = ask(element, attribute, parameter);
  if (!v || !v->textMarker()) return std::nullopt;
  return *v->textMarker();
}

const char* okNo(bool ok) { return ok ? "ok" : "no"; }

}  // namespace

std::string FocusedField::markerSupport() {
  if (!markers && !indexBoundsFail) return {};
  auto wholeAnswer = ask(element, "AXTextMarkerRangeForUIElement", Value(element));
  auto whole = wholeAnswer ? wholeAnswer->textMarkerRange() : nullptr;
  if (!whole) return " | index positions: " + indexBoundsAnswer + ", no text markers";

  std::string p;
  if (!markers) {
    auto runs = textRuns();
    auto map = valueToMarker();
    std::string value = !map ? "differs" : (markerMatch && markerMatch->same) ? "same" : "lined up";
    p = "index positions " + indexBoundsAnswer + ", text pieces " +
        (runs && !runs->empty() ? std::to_string(runs->size()) : std::string("none")) + ", value " + value +
        ", ";
  }
  auto a = askMarker(element, "AXStartTextMarkerForTextMarkerRange", Value(*whole));
  std::optional<TextMarker> b;
  if (auto copy = markerRangeCopyStart()) b = copy(*whole);
  std::optional<TextMarker> probe = a ? a : b;
  std::string c = "no", d = "no", e = "no", f = "no", g = "no", h = "no";
  if (probe) {
    Value m(*probe);
    Value pair(Array{Value(*probe), Value(*probe)});
    c = okNo(ask(element, "AXIndexForTextMarker", m).has_value());
    d = okNo(ask(element, "AXTextMarkerRangeForUnorderedTextMarkers", pair).has_value());
    e = okNo(ask(element, "AXTextMarkerRangeForTextMarkers", pair).has_value());
    auto create = markerRangeCreate();
    f = okNo(create && create(nullptr, *probe, *probe).has_value());
    g = okNo(ask(element, "AXNextTextMarkerForTextMarker", m).has_value());
    h = okNo(ask(element, "AXNextLineEndTextMarkerForTextMarker", m).has_value());
  }
  auto selected = AXUIElementCopyAttributeValue(element, "AXSelectedTextMarkerRange");
  std::string i = okNo(selected.succeeded() && selected.value.has_value());
  std::string j = okNo(selection().has_value());
  std::string k = "-";
  if (auto t = text(); t && !t->empty())
    k = okNo(bounds(t->size() == 1 ? CFRange{0, 1} : CFRange{1, 1}).has_value());
  return " | markers: " + p + "start " + okNo(a.has_value()) + "/" + okNo(b.has_value()) + ", index " + c +
         ", build " + d + "/" + e + "/" + f + ", next " + g + ", line end " + h + ", selected " + i +
         ", selection " + j + ", path " + markerPath + ", bounds " + k;
}

}  // namespace tessaly
