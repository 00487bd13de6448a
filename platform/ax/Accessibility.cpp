// The Accessibility calls, answered by the desktop behind the seam (Backend.h): the simulated one
// in unit tests, the accessibility bus in the running application.
#include "platform/ax/Accessibility.h"

#include <cstring>

#include "platform/ax/Backend.h"
#include "platform/ax/Internal.h"

namespace platform::ax {

namespace detail {

// Gives the Accessibility calls their public form and passes the work to whichever backend is
// installed at the moment of the call. Handles are built here without asking the desktop, so one
// can be made for a process that doesn't exist. A few cases are settled before a backend is
// reached, chiefly those where the system-wide element has no process or text of its own. The
// text-marker functions stay private to this file and are reached through the pointers that
// lookupFunction gives out.
AXUIElement ElementAccess::systemWide() {
  auto ref = std::make_shared<AXUIElement::Ref>();
  ref->kind = AXUIElement::Kind::systemWide;
  return AXUIElement(ref);
}

AXUIElement ElementAccess::application(std::int32_t pid) {
  auto ref = std::make_shared<AXUIElement::Ref>();
  ref->kind = AXUIElement::Kind::application;
  ref->pid = pid;
  return AXUIElement(ref);
}

AXUIElement ElementAccess::element(std::int32_t pid, std::uint64_t id, std::shared_ptr<const void> keeper) {
  // Element id 0 means the application element itself, so element(412, 0, k) gives the same kind
  // of handle as application(412), and k is not kept.
  if (id == 0) return application(pid);
  auto ref = std::make_shared<AXUIElement::Ref>();
  ref->kind = AXUIElement::Kind::element;
  ref->pid = pid;
  ref->id = id;
  ref->keeper = std::move(keeper);
  return AXUIElement(ref);
}

}  // namespace detail

namespace {

// The unused first parameter keeps the signature equal to AXTextMarkerRangeCreateFunction, through
// which callers reach this.
std::optional<TextMarkerRange> markerRangeCreate(const void*, const TextMarker& start,
                                                 const TextMarker& end) {
  // Asked again at every call, because a caller may keep the pointer from lookupFunction while the
  // desktop's answer changes.
  if (!detail::backend()->markerRangeFunctionsWork()) return std::nullopt;
  // Only markers of one domain can bound a range. Their positions are not compared: start 9 and
  // end 4 give a range holding them in that order.
  if (detail::MarkerAccess::domain(start) != detail::MarkerAccess::domain(end)) return std::nullopt;
  return detail::MarkerAccess::range(start, end);
}

std::optional<TextMarker> markerRangeCopyStart(const TextMarkerRange& range) {
  if (!detail::backend()->markerRangeFunctionsWork()) return std::nullopt;
  // MarkerAccess returns a reference into the range; the optional copies it, so the marker may
  // outlive the range.
  return detail::MarkerAccess::start(range);
}

std::optional<TextMarker> markerRangeCopyEnd(const TextMarkerRange& range) {
  if (!detail::backend()->markerRangeFunctionsWork()) return std::nullopt;
  return detail::MarkerAccess::end(range);
}

}  // namespace

AXUIElement AXUIElementCreateApplication(pid_t pid) { return detail::ElementAccess::application(pid); }
AXUIElement AXUIElementCreateSystemWide() { return detail::ElementAccess::systemWide(); }

AXResult AXUIElementCopyAttributeValue(const AXUIElement& element, std::string_view attribute) {
  // The temporary shared pointer keeps this backend alive until the call returns, even if
  // setBackend installs another one meanwhile. The other forwarding calls rely on the same thing.
  return detail::backend()->copyAttribute(element, attribute);
}

AXResult AXUIElementCopyParameterizedAttributeValue(const AXUIElement& element, std::string_view attribute,
                                                    const Value& parameter) {
  return detail::backend()->copyParameterized(element, attribute, parameter);
}

AXError AXUIElementSetAttributeValue(const AXUIElement& element, std::string_view attribute,
                                     const Value& value) {
  return detail::backend()->setAttribute(element, attribute, value);
}

AXSettable AXUIElementIsAttributeSettable(const AXUIElement& element, std::string_view attribute) {
  return detail::backend()->isSettable(element, attribute);
}

AXError AXUIElementPerformAction(const AXUIElement& element, std::string_view action) {
  return detail::backend()->performAction(element, action);
}

AXNames AXUIElementCopyAttributeNames(const AXUIElement& element) {
  return detail::backend()->names(element, detail::NameList::attributes);
}
AXNames AXUIElementCopyParameterizedAttributeNames(const AXUIElement& element) {
  return detail::backend()->names(element, detail::NameList::parameterized);
}
AXNames AXUIElementCopyActionNames(const AXUIElement& element) {
  return detail::backend()->names(element, detail::NameList::actions);
}

AXElementResult AXUIElementCopyElementAtPosition(const AXUIElement& application, float x, float y) {
  return detail::backend()->elementAtPosition(application, CGPoint{x, y});
}

std::optional<std::uint64_t> AXUIElementTextSerial(const AXUIElement& element) {
  if (detail::ElementAccess::isSystemWide(element)) return std::nullopt;
  return detail::backend()->textSerial(element);
}

void AXUIElementPrepareParameterized(const AXUIElement& element, std::string_view attribute,
                                     const std::vector<Value>& parameters) {
  // This call is only a hint, so dropping it changes no later answer.
  if (detail::ElementAccess::isSystemWide(element) || parameters.empty()) return;
  detail::backend()->prepareParameterized(element, attribute, parameters);
}

AXPidResult AXUIElementGetPid(const AXUIElement& element) {
  // Keeps the promise in Backend.h that pid is never asked about the system-wide element.
  if (detail::ElementAccess::isSystemWide(element)) return AXPidResult{kAXErrorIllegalArgument, 0};
  return detail::backend()->pid(element);
}

AXError AXUIElementSetMessagingTimeout(const AXUIElement& element, float timeoutInSeconds) {
  // Tested before anything is stored, so a refused value leaves both the global and the element's
  // own time-out as they were. Zero passes, since it restores the default.
  if (timeoutInSeconds < 0) return kAXErrorIllegalArgument;
  // The system-wide element takes both steps: 2.5 becomes the global time-out and is also stored
  // on the handle. For other elements only the handle changes.
  if (detail::ElementAccess::isSystemWide(element)) detail::backend()->setGlobalTimeout(timeoutInSeconds);
  // Written through the handle's Ref, which is why a const element will do. A second handle
  // created separately for the same process has its own Ref and keeps its own time-out.
  detail::ElementAccess::setTimeout(element, timeoutInSeconds);
  return kAXErrorSuccess;
}

bool AXIsProcessTrusted() { return detail::backend()->trusted(); }

bool AXIsProcessTrustedWithOptions(bool prompt) { return detail::backend()->requestTrust(prompt); }

void* lookupFunction(const char* name) {
  // The null test comes first because strcmp must not be given a null pointer.
  if (!name || !detail::backend()->hasMarkerRangeFunctions()) return nullptr;
  // The static_cast makes the compiler check the function against its published type before void*
  // erases that type. Callers must cast back to exactly the type listed in the header for the
  // name.
  if (std::strcmp(name, "AXTextMarkerRangeCreate") == 0)
    return reinterpret_cast<void*>(static_cast<AXTextMarkerRangeCreateFunction>(&markerRangeCreate));
  if (std::strcmp(name, "AXTextMarkerRangeCopyStartMarker") == 0)
    return reinterpret_cast<void*>(static_cast<AXTextMarkerRangeCopyMarkerFunction>(&markerRangeCopyStart));
  if (std::strcmp(name, "AXTextMarkerRangeCopyEndMarker") == 0)
    return reinterpret_cast<void*>(static_cast<AXTextMarkerRangeCopyMarkerFunction>(&markerRangeCopyEnd));
  return nullptr;
}

}  // namespace platform::ax
