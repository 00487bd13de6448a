// The Accessibility calls, answered by the simulated desktop (platform/sim), the only backend
// that can exist here for other applications' user interfaces.
#include "platform/ax/Accessibility.h"

#include <cstring>

#include "platform/ax/Internal.h"
#include "platform/sim/Desktop.h"

namespace platform::ax {

namespace detail {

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

AXUIElement ElementAccess::element(std::int32_t pid, std::uint64_t id) {
  if (id == 0) return application(pid);
  auto ref = std::make_shared<AXUIElement::Ref>();
  ref->kind = AXUIElement::Kind::element;
  ref->pid = pid;
  ref->id = id;
  return AXUIElement(ref);
}

}  // namespace detail

namespace {

sim::Reply ask(sim::Op op, const AXUIElement& target, std::string_view name,
               const Value* parameter = nullptr) {
  sim::Request request;
  request.op = op;
  request.target = &target;
  request.name = name;
  request.parameter = parameter;
  return sim::currentDesktop()->answer(request);
}

AXResult result(const sim::Reply& reply) {
  if (reply.answer.error != kAXErrorSuccess) return AXResult{reply.answer.error, std::nullopt};
  return AXResult{kAXErrorSuccess, reply.answer.value};
}

AXNames names(const AXUIElement& element, std::string_view which) {
  auto reply = ask(sim::Op::names, element, which);
  if (reply.answer.error != kAXErrorSuccess) return AXNames{reply.answer.error, {}};
  return AXNames{kAXErrorSuccess, std::move(reply.names)};
}

std::optional<TextMarkerRange> markerRangeCreate(const void*, const TextMarker& start,
                                                 const TextMarker& end) {
  if (!sim::currentDesktop()->markerRangeFunctions()) return std::nullopt;
  if (detail::MarkerAccess::domain(start) != detail::MarkerAccess::domain(end)) return std::nullopt;
  return detail::MarkerAccess::range(start, end);
}

std::optional<TextMarker> markerRangeCopyStart(const TextMarkerRange& range) {
  if (!sim::currentDesktop()->markerRangeFunctions()) return std::nullopt;
  return detail::MarkerAccess::start(range);
}

std::optional<TextMarker> markerRangeCopyEnd(const TextMarkerRange& range) {
  if (!sim::currentDesktop()->markerRangeFunctions()) return std::nullopt;
  return detail::MarkerAccess::end(range);
}

}  // namespace

AXUIElement AXUIElementCreateApplication(pid_t pid) { return detail::ElementAccess::application(pid); }
AXUIElement AXUIElementCreateSystemWide() { return detail::ElementAccess::systemWide(); }

AXResult AXUIElementCopyAttributeValue(const AXUIElement& element, std::string_view attribute) {
  return result(ask(sim::Op::get, element, attribute));
}

AXResult AXUIElementCopyParameterizedAttributeValue(const AXUIElement& element, std::string_view attribute,
                                                    const Value& parameter) {
  return result(ask(sim::Op::parameterized, element, attribute, &parameter));
}

AXError AXUIElementSetAttributeValue(const AXUIElement& element, std::string_view attribute,
                                     const Value& value) {
  return ask(sim::Op::set, element, attribute, &value).answer.error;
}

AXSettable AXUIElementIsAttributeSettable(const AXUIElement& element, std::string_view attribute) {
  auto reply = ask(sim::Op::settable, element, attribute);
  if (reply.answer.error != kAXErrorSuccess) return AXSettable{reply.answer.error, false};
  return AXSettable{kAXErrorSuccess, reply.settable};
}

AXError AXUIElementPerformAction(const AXUIElement& element, std::string_view action) {
  return ask(sim::Op::action, element, action).answer.error;
}

AXNames AXUIElementCopyAttributeNames(const AXUIElement& element) {
  return names(element, "AXAttributeNames");
}
AXNames AXUIElementCopyParameterizedAttributeNames(const AXUIElement& element) {
  return names(element, "AXParameterizedAttributeNames");
}
AXNames AXUIElementCopyActionNames(const AXUIElement& element) { return names(element, "AXActionNames"); }

AXElementResult AXUIElementCopyElementAtPosition(const AXUIElement& application, float x, float y) {
  sim::Request request;
  request.op = sim::Op::position;
  request.target = &application;
  request.name = "AXElementAtPosition";
  request.point = CGPoint{x, y};
  auto reply = sim::currentDesktop()->answer(request);
  if (reply.answer.error != kAXErrorSuccess) return AXElementResult{reply.answer.error, std::nullopt};
  if (!reply.answer.value || !reply.answer.value->element())
    return AXElementResult{kAXErrorNoValue, std::nullopt};
  return AXElementResult{kAXErrorSuccess, *reply.answer.value->element()};
}

AXPidResult AXUIElementGetPid(const AXUIElement& element) {
  if (detail::ElementAccess::isSystemWide(element)) return AXPidResult{kAXErrorIllegalArgument, 0};
  auto pid = detail::ElementAccess::pid(element);
  auto app = sim::currentDesktop()->application(pid);
  if (!app || app->terminated()) return AXPidResult{kAXErrorInvalidUIElement, 0};
  return AXPidResult{kAXErrorSuccess, pid};
}

AXError AXUIElementSetMessagingTimeout(const AXUIElement& element, float timeoutInSeconds) {
  if (timeoutInSeconds < 0) return kAXErrorIllegalArgument;
  if (detail::ElementAccess::isSystemWide(element)) {
    sim::currentDesktop()->setGlobalTimeout(timeoutInSeconds);
  }
  detail::ElementAccess::setTimeout(element, timeoutInSeconds);
  return kAXErrorSuccess;
}

bool AXIsProcessTrusted() { return sim::currentDesktop()->trusted(); }

bool AXIsProcessTrustedWithOptions(bool prompt) {
  auto desktop = sim::currentDesktop();
  if (prompt && !desktop->trusted()) desktop->countTrustPrompt();
  return desktop->trusted();
}

void* lookupFunction(const char* name) {
  if (!name) return nullptr;
  if (std::strcmp(name, "AXTextMarkerRangeCreate") == 0)
    return reinterpret_cast<void*>(static_cast<AXTextMarkerRangeCreateFunction>(&markerRangeCreate));
  if (std::strcmp(name, "AXTextMarkerRangeCopyStartMarker") == 0)
    return reinterpret_cast<void*>(static_cast<AXTextMarkerRangeCopyMarkerFunction>(&markerRangeCopyStart));
  if (std::strcmp(name, "AXTextMarkerRangeCopyEndMarker") == 0)
    return reinterpret_cast<void*>(static_cast<AXTextMarkerRangeCopyMarkerFunction>(&markerRangeCopyEnd));
  return nullptr;
}

}  // namespace platform::ax
