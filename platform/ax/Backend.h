#pragma once
// The desktop that answers the Accessibility calls. Two exist: the simulated desktop of
// platform/sim (the default, which unit tests build their applications in) and the system's
// accessibility bus (platform/atspi), which the running application selects once at start.
// Product code never includes this.
//
// Every member may be called from any thread, at the same time; an implementation is safe for
// that on its own. Handles keep their kind, process id and element id; what an id stands for is
// the implementation's business.
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/ax/Accessibility.h"

namespace platform::ax::detail {

enum class NameList { attributes, parameterized, actions };

class Backend {
 public:
  virtual ~Backend() = default;

  virtual AXResult copyAttribute(const AXUIElement& element, std::string_view name) = 0;
  virtual AXResult copyParameterized(const AXUIElement& element, std::string_view name,
                                     const Value& parameter) = 0;
  virtual AXError setAttribute(const AXUIElement& element, std::string_view name, const Value& value) = 0;
  virtual AXSettable isSettable(const AXUIElement& element, std::string_view name) = 0;
  virtual AXError performAction(const AXUIElement& element, std::string_view name) = 0;
  virtual AXNames names(const AXUIElement& element, NameList which) = 0;
  // `target` is an application element or the system-wide element; the point is in
  // Accessibility screen coordinates (top left of the first screen, y down).
  virtual AXElementResult elementAtPosition(const AXUIElement& target, CGPoint point) = 0;
  // Never asked about the system-wide element.
  virtual AXPidResult pid(const AXUIElement& element) = 0;
  // See AXUIElementTextSerial; a desktop that keeps no text answers none.
  virtual std::optional<std::uint64_t> textSerial(const AXUIElement&) { return std::nullopt; }
  // See AXUIElementPrepareParameterized; a desktop that answers at once needs nothing.
  virtual void prepareParameterized(const AXUIElement&, std::string_view, const std::vector<Value>&) {}
  // Seconds: the bound of a request to an element without a time-out of its own; 0 restores the
  // default.
  virtual void setGlobalTimeout(double seconds) = 0;

  virtual bool trusted() = 0;
  // The trust check with the request to turn access on; answers the check afterwards.
  virtual bool requestTrust(bool prompt) = 0;

  // Whether the three text-marker-range functions found by name are there at all, and
  // whether they give results when they are.
  virtual bool hasMarkerRangeFunctions() = 0;
  virtual bool markerRangeFunctionsWork() = 0;

  // Whether process `pid` is an application that can be observed.
  virtual bool canObserve(std::int32_t pid) = 0;
  // Makes the notification heard for the element (the application element: for all of its
  // elements). Delivery goes through postNotification (Internal.h).
  virtual AXError observe(const AXUIElement& element, std::string_view notification) = 0;
};

// The desktop in use: the simulated one until setBackend is given another.
std::shared_ptr<Backend> backend();
// Null puts the simulated desktop back.
void setBackend(std::shared_ptr<Backend> backend);

}  // namespace platform::ax::detail
