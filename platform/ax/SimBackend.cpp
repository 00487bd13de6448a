// The simulated desktop (platform/sim) as the Accessibility layer's backend: every request is
// handed to the desktop that is current when it is made.
#include "platform/ax/SimBackend.h"

#include <mutex>

#include "platform/ax/Internal.h"
#include "platform/sim/Desktop.h"

namespace platform::ax::detail {

namespace {

// Translates backend calls into requests to the simulated desktop and its replies into the
// Accessibility result types. Most calls go through a sim::Request and the desktop's answer;
// trust, time-outs and process lookups use the desktop's own members. The desktop is looked up
// anew for each call, so replacing it takes effect without installing a new backend. The file also
// holds the process-wide backend slot, which a mutex guards and which gets a simulated backend on
// first use.
sim::Reply ask(sim::Op op, const AXUIElement& target, std::string_view name,
               const Value* parameter = nullptr) {
  sim::Request request;
  request.op = op;
  // The request only points at the caller's element and parameter, so it must not be used after
  // answer returns.
  request.target = &target;
  request.name = name;
  request.parameter = parameter;
  return sim::currentDesktop()->answer(request);
}

AXResult result(const sim::Reply& reply) {
  // The error decides: a value that comes with a failure is dropped, while a success without a
  // value is passed on as it is.
  if (reply.answer.error != kAXErrorSuccess) return AXResult{reply.answer.error, std::nullopt};
  return AXResult{kAXErrorSuccess, reply.answer.value};
}

class SimBackend final : public Backend {
 public:
  AXResult copyAttribute(const AXUIElement& element, std::string_view name) override {
    return result(ask(sim::Op::get, element, name));
  }
  AXResult copyParameterized(const AXUIElement& element, std::string_view name,
                             const Value& parameter) override {
    return result(ask(sim::Op::parameterized, element, name, &parameter));
  }
  AXError setAttribute(const AXUIElement& element, std::string_view name, const Value& value) override {
    // The new value travels in the same request field as the parameter of a parameterized
    // attribute; the op tells them apart.
    return ask(sim::Op::set, element, name, &value).answer.error;
  }
  AXSettable isSettable(const AXUIElement& element, std::string_view name) override {
    auto reply = ask(sim::Op::settable, element, name);
    if (reply.answer.error != kAXErrorSuccess) return AXSettable{reply.answer.error, false};
    return AXSettable{kAXErrorSuccess, reply.settable};
  }
  AXError performAction(const AXUIElement& element, std::string_view name) override {
    return ask(sim::Op::action, element, name).answer.error;
  }
  AXNames names(const AXUIElement& element, NameList which) override {
    // One op serves the three lists, so the name in the request selects which is wanted.
    auto name = which == NameList::attributes      ? "AXAttributeNames"
                : which == NameList::parameterized ? "AXParameterizedAttributeNames"
                                                   : "AXActionNames";
    auto reply = ask(sim::Op::names, element, name);
    if (reply.answer.error != kAXErrorSuccess) return AXNames{reply.answer.error, {}};
    return AXNames{kAXErrorSuccess, std::move(reply.names)};
  }
  AXElementResult elementAtPosition(const AXUIElement& target, CGPoint point) override {
    // Built by hand because ask has no argument for a point.
    sim::Request request;
    request.op = sim::Op::position;
    request.target = &target;
    request.name = "AXElementAtPosition";
    request.point = point;
    auto reply = sim::currentDesktop()->answer(request);
    if (reply.answer.error != kAXErrorSuccess) return AXElementResult{reply.answer.error, std::nullopt};
    // A success that carries no element becomes kAXErrorNoValue, so callers that see success here
    // can rely on an element being present.
    if (!reply.answer.value || !reply.answer.value->element())
      return AXElementResult{kAXErrorNoValue, std::nullopt};
    return AXElementResult{kAXErrorSuccess, *reply.answer.value->element()};
  }
  AXPidResult pid(const AXUIElement& element) override {
    auto pid = ElementAccess::pid(element);
    auto app = sim::currentDesktop()->application(pid);
    // The id stored in the handle is reported only while its application runs. For a terminated
    // process 412 the answer is kAXErrorInvalidUIElement with pid 0.
    if (!app || app->terminated()) return AXPidResult{kAXErrorInvalidUIElement, 0};
    return AXPidResult{kAXErrorSuccess, pid};
  }
  void setGlobalTimeout(double seconds) override { sim::currentDesktop()->setGlobalTimeout(seconds); }
  bool trusted() override { return sim::currentDesktop()->trusted(); }
  bool requestTrust(bool prompt) override {
    // Held for the whole check, so the count and both trust tests concern the same desktop.
    auto desktop = sim::currentDesktop();
    // A prompt is counted only when access is still missing; trust is then read again, so the
    // result is the state after the request.
    if (prompt && !desktop->trusted()) desktop->countTrustPrompt();
    return desktop->trusted();
  }
  // Lookup by name succeeds here, while the desktop decides whether the functions found give
  // results. Both situations can thus be simulated apart.
  bool hasMarkerRangeFunctions() override { return true; }
  bool markerRangeFunctionsWork() override { return sim::currentDesktop()->markerRangeFunctions(); }
  bool canObserve(std::int32_t pid) override {
    auto app = sim::currentDesktop()->application(pid);
    return app && !app->terminated();
  }
  AXError observe(const AXUIElement& element, std::string_view notification) override {
    sim::Request request;
    request.op = sim::Op::observe;
    request.target = &element;
    request.name = notification;
    return sim::currentDesktop()->answer(request).answer.error;
  }
};

std::mutex& backendMutex() {
  static std::mutex m;
  return m;
}

// Returns the slot itself, not a copy, so callers must hold backendMutex while they use the
// reference.
std::shared_ptr<Backend>& installed() {
  static std::shared_ptr<Backend> b;
  return b;
}

}  // namespace

std::shared_ptr<Backend> makeSimBackend() { return std::make_shared<SimBackend>(); }

std::shared_ptr<Backend> backend() {
  std::lock_guard lock(backendMutex());
  // Creating it under the lock makes threads that arrive together share one backend. The caller
  // gets its own shared pointer and can use it after the lock is released.
  if (!installed()) installed() = makeSimBackend();
  return installed();
}

void setBackend(std::shared_ptr<Backend> b) {
  std::lock_guard lock(backendMutex());
  // Null is replaced by a fresh simulated backend, so the slot is never emptied. The previous
  // backend may be destroyed here with the mutex held, so a backend's destructor must not call
  // backend() or setBackend.
  installed() = b ? std::move(b) : makeSimBackend();
}

}  // namespace platform::ax::detail
