#pragma once
// Small readers of Accessibility attributes shared by the every-app code. Every error, missing
// attribute or value of another type gives none (or an empty list); none of them logs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ax/AXUIElement.h"
#include "platform/foundation/Geometry.h"

namespace tessaly {

using platform::ax::AXUIElement;
using platform::foundation::CFRange;

// The attribute's value when it is text.
std::optional<std::u16string> axString(const AXUIElement& element, std::string_view attribute);
// The attribute's value when it is an element.
std::optional<AXUIElement> axElement(const AXUIElement& element, std::string_view attribute);
// The attribute's value when it is a range value.
std::optional<CFRange> axRange(const AXUIElement& element, std::string_view attribute);
// The elements of "AXChildren", in order.
std::vector<AXUIElement> axChildren(const AXUIElement& element);
// Children, then the elements of "AXContents" and "AXChildrenInNavigationOrder" (each one element
// or a list), without repeats.
std::vector<AXUIElement> axInside(const AXUIElement& element);
// A password field (role or subrole "AXSecureTextField"): its text is never to be read.
bool axSecure(const AXUIElement& element);
// The editable root of a web text: none unless the element answers text markers for itself;
// then its highest editable ancestor, else its editable ancestor, else the nearest web area
// among itself and its ancestors (40 elements looked at in all), when its value is settable.
std::optional<AXUIElement> editableWebRoot(const AXUIElement& element);

}  // namespace tessaly
