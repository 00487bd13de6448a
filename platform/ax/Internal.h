#pragma once
// Between the Accessibility layer and its backends (Backend.h): how handles, markers and
// notifications are made. Product code never includes this.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ax/AXUIElement.h"
#include "platform/ax/AXValue.h"

namespace platform::ax::detail {

struct ElementAccess {
  static AXUIElement systemWide();
  static AXUIElement application(std::int32_t pid);
  // `keeper` is shared by the handle and all its copies (see AXUIElement::Ref).
  static AXUIElement element(std::int32_t pid, std::uint64_t id, std::shared_ptr<const void> keeper = {});
  static bool isSystemWide(const AXUIElement& e) { return e.ref_->kind == AXUIElement::Kind::systemWide; }
  static bool isApplication(const AXUIElement& e) { return e.ref_->kind == AXUIElement::Kind::application; }
  static std::int32_t pid(const AXUIElement& e) { return e.ref_->pid; }
  // 0 for the application element.
  static std::uint64_t id(const AXUIElement& e) { return e.ref_->id; }
  static double timeout(const AXUIElement& e) { return e.ref_->timeout.load(); }
  static void setTimeout(const AXUIElement& e, double seconds) { e.ref_->timeout.store(seconds); }
};

struct MarkerAccess {
  static TextMarker marker(std::uint64_t domain, std::int64_t position) {
    TextMarker m;
    m.domain_ = domain;
    m.position_ = position;
    return m;
  }
  static TextMarkerRange range(const TextMarker& start, const TextMarker& end) {
    TextMarkerRange r;
    r.start_ = start;
    r.end_ = end;
    return r;
  }
  static std::uint64_t domain(const TextMarker& m) { return m.domain_; }
  static std::int64_t position(const TextMarker& m) { return m.position_; }
  static const TextMarker& start(const TextMarkerRange& r) { return r.start_; }
  static const TextMarker& end(const TextMarkerRange& r) { return r.end_; }
};

// Whether an observer with its run-loop source added has registrations for process `pid`: a
// backend makes handles for the elements its events name only then.
bool isObserved(std::int32_t pid);
// Hands a notification about `element` of process `pid` to every observer registered for it.
void postNotification(std::int32_t pid, const AXUIElement& element, const std::string& notification);

}  // namespace platform::ax::detail
