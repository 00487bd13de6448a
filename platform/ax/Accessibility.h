#pragma once
// The Accessibility calls: attributes, parameterized attributes, settable tests, actions, names,
// hit testing, process ids, the application and system-wide elements, the messaging time-out,
// the trust check and the functions looked up by name at run time.
//
// Every call may be made from any thread. A call to an application that answers late blocks the
// calling thread up to the element's messaging time-out and then fails with
// kAXErrorCannotComplete.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ax/AXError.h"
#include "platform/ax/AXUIElement.h"
#include "platform/ax/AXValue.h"

namespace platform::ax {

using pid_t = std::int32_t;

// The answer of a copying request. A failure has an error other than kAXErrorSuccess and no
// value; a success may come without a value ("success with no value").
struct AXResult {
  AXError error = kAXErrorSuccess;
  std::optional<Value> value;
  bool succeeded() const { return error == kAXErrorSuccess; }
};

struct AXSettable {
  AXError error = kAXErrorSuccess;
  bool settable = false;
};

struct AXNames {
  AXError error = kAXErrorSuccess;
  std::vector<std::string> names;
};

struct AXElementResult {
  AXError error = kAXErrorSuccess;
  std::optional<AXUIElement> element;
};

struct AXPidResult {
  AXError error = kAXErrorSuccess;
  pid_t pid = 0;
};

AXUIElement AXUIElementCreateApplication(pid_t pid);
AXUIElement AXUIElementCreateSystemWide();

AXResult AXUIElementCopyAttributeValue(const AXUIElement& element, std::string_view attribute);
AXResult AXUIElementCopyParameterizedAttributeValue(const AXUIElement& element, std::string_view attribute,
                                                    const Value& parameter);
AXError AXUIElementSetAttributeValue(const AXUIElement& element, std::string_view attribute,
                                     const Value& value);
AXSettable AXUIElementIsAttributeSettable(const AXUIElement& element, std::string_view attribute);
AXError AXUIElementPerformAction(const AXUIElement& element, std::string_view action);
AXNames AXUIElementCopyAttributeNames(const AXUIElement& element);
AXNames AXUIElementCopyParameterizedAttributeNames(const AXUIElement& element);
AXNames AXUIElementCopyActionNames(const AXUIElement& element);
// The element at a point in Accessibility screen coordinates, asked of an application element
// (only that application's elements) or of the system-wide element (any application).
AXElementResult AXUIElementCopyElementAtPosition(const AXUIElement& application, float x, float y);
AXPidResult AXUIElementGetPid(const AXUIElement& element);
// A number that stays the same exactly as long as the element's text is known to be unchanged,
// without asking the application anything; none when that is not known (read the text instead).
// Another number means nothing more than "perhaps changed".
std::optional<std::uint64_t> AXUIElementTextSerial(const AXUIElement& element);
// Tells the desktop that `attribute` ("AXBoundsForRange", "AXLineForIndex") will be asked of the
// element for each of `parameters` soon, within the same piece of work: a desktop whose every
// answer is a round trip to the application may ask them all at once now, so that the questions
// asked one by one afterwards are answered without waiting. Nothing is answered here; a desktop
// that can't do better does nothing.
void AXUIElementPrepareParameterized(const AXUIElement& element, std::string_view attribute,
                                     const std::vector<Value>& parameters);
// Seconds; 0 restores the default. On the system-wide element it sets the global time-out that
// every element without its own uses.
AXError AXUIElementSetMessagingTimeout(const AXUIElement& element, float timeoutInSeconds);

// Whether this process may use the Accessibility interface. With `prompt`, the system asks the
// user (here: the request is counted by the simulated desktop).
bool AXIsProcessTrusted();
bool AXIsProcessTrustedWithOptions(bool prompt);

// The dynamic loader's default search for a function of the Accessibility library by name;
// null when there is none. Known names and their calling forms:
//   "AXTextMarkerRangeCreate":          AXTextMarkerRangeCreateFunction
//   "AXTextMarkerRangeCopyStartMarker": AXTextMarkerRangeCopyMarkerFunction
//   "AXTextMarkerRangeCopyEndMarker":   AXTextMarkerRangeCopyMarkerFunction
void* lookupFunction(const char* name);
using AXTextMarkerRangeCreateFunction = std::optional<TextMarkerRange> (*)(const void* allocator,
                                                                           const TextMarker& start,
                                                                           const TextMarker& end);
using AXTextMarkerRangeCopyMarkerFunction = std::optional<TextMarker> (*)(const TextMarkerRange& range);

}  // namespace platform::ax
