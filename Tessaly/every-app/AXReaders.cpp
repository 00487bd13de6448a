/*
 * Reads attributes of other applications' interface elements and turns each answer into a typed
 * value or nothing. The typed readers all go through one copying helper, so a failed call and a
 * value of the wrong type look the same to the caller. The list readers, the password check and
 * the search for a web text's editable root are built on them. No state is kept between calls, so
 * each call asks the element again.
 */
#include "every-app/AXReaders.h"

#include <algorithm>

#include "platform/ax/Accessibility.h"

namespace tessaly {

using namespace platform::ax;

namespace {

std::optional<Value> copy(const AXUIElement& element, std::string_view attribute) {
  auto r = AXUIElementCopyAttributeValue(element, attribute);
  if (!r.succeeded()) return std::nullopt;
  return std::move(r.value);
}

// Keeps the first position of an element and drops later repeats. The search is linear, which
// needs only equality of elements.
void appendNew(std::vector<AXUIElement>& out, const AXUIElement& e) {
  if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
}

}  // namespace

std::optional<std::u16string> axString(const AXUIElement& element, std::string_view attribute) {
  auto v = copy(element, attribute);
  if (!v || !v->string()) return std::nullopt;
  return *v->string();
}

std::optional<AXUIElement> axElement(const AXUIElement& element, std::string_view attribute) {
  auto v = copy(element, attribute);
  if (!v || !v->element()) return std::nullopt;
  return *v->element();
}

std::optional<CFRange> axRange(const AXUIElement& element, std::string_view attribute) {
  auto v = copy(element, attribute);
  if (!v) return std::nullopt;
  return v->range();
}

std::vector<AXUIElement> axChildren(const AXUIElement& element) {
  std::vector<AXUIElement> out;
  auto v = copy(element, "AXChildren");
  if (!v || !v->array()) return out;
  for (auto& entry : *v->array())
    if (auto e = entry.element()) out.push_back(*e);
  // Entries that are not elements are skipped, so an index here may differ from the one in the
  // attribute's array.
  return out;
}

std::vector<AXUIElement> axInside(const AXUIElement& element) {
  std::vector<AXUIElement> out;
  for (auto& c : axChildren(element)) appendNew(out, c);
  for (auto attribute : {"AXContents", "AXChildrenInNavigationOrder"}) {
    auto v = copy(element, attribute);
    if (!v) continue;
    if (auto e = v->element()) {
      appendNew(out, *e);
    } else if (auto list = v->array()) {
      for (auto& entry : *list)
        if (auto e = entry.element()) appendNew(out, *e);
    }
  }
  return out;
}

bool axSecure(const AXUIElement& element) {
  return axString(element, "AXSubrole") == u"AXSecureTextField" ||
         axString(element, "AXRole") == u"AXSecureTextField";
}

std::optional<AXUIElement> editableWebRoot(const AXUIElement& element) {
  // Only whether the element answers matters here; the marker range itself is not used.
  auto r =
      AXUIElementCopyParameterizedAttributeValue(element, "AXTextMarkerRangeForUIElement", Value(element));
  if (!r.succeeded() || !r.value) return std::nullopt;
  if (auto e = axElement(element, "AXHighestEditableAncestor")) return e;
  if (auto e = axElement(element, "AXEditableAncestor")) return e;
  // Without an editable ancestor, the page itself is the root, but only when it takes text:
  // a read-only page is no field.
  std::optional<AXUIElement> cur = element;
  // The element itself is the first of the 40, so at most 39 ancestors are looked at. The bound
  // also ends the walk if parents form a loop.
  for (int looked = 0; cur && looked < 40; ++looked) {
    if (axString(*cur, "AXRole") == u"AXWebArea") {
      // The nearest web area decides: when its value cannot be set the search ends, and an outer
      // web area is not tried.
      auto settable = AXUIElementIsAttributeSettable(*cur, "AXValue");
      if (settable.error == kAXErrorSuccess && settable.settable) return cur;
      return std::nullopt;
    }
    cur = axElement(*cur, "AXParent");
  }
  return std::nullopt;
}

}  // namespace tessaly
