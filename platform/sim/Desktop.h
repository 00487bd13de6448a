#pragma once
// The simulated desktop behind the Accessibility layer: other applications with their element
// trees, text, selection, text markers, character boxes, focus and notifications, built by
// tests and fixtures. One desktop is current at a time; the layer answers from it.
//
// Thread safety: every request and every change takes one (recursive) lock, so requests may
// come from any thread (the overlay's measuring queue reads positions while the main thread
// changes the tree). Notifications are handed to the main queue.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ax/AXUIElement.h"
#include "platform/sim/Application.h"
#include "platform/sim/Element.h"
#include "platform/sim/Faults.h"
#include "platform/sim/TextStore.h"

namespace platform::sim {

// One request as the layer hands it over.
struct Request {
  Op op = Op::get;
  const ax::AXUIElement* target = nullptr;
  std::string_view name;
  const Value* parameter = nullptr;  // parameterized attribute argument, or value to set
  CGPoint point;                     // hit test
};

struct Reply {
  Answer answer;
  bool settable = false;
  std::vector<std::string> names;
};

class Desktop : public std::enable_shared_from_this<Desktop> {
 public:
  static std::shared_ptr<Desktop> create();

  std::shared_ptr<Application> addApplication(std::string bundleID, std::string name = {});
  std::shared_ptr<Application> application(std::int32_t pid) const;
  std::vector<std::shared_ptr<Application>> applications() const;
  // Ends an application: its elements stop answering.
  void terminate(const std::shared_ptr<Application>& app);
  // Makes the application frontmost; a change is announced to the workspace (sim/Workspace.h).
  void activate(const std::shared_ptr<Application>& app);
  std::shared_ptr<Application> frontmost() const;

  std::shared_ptr<TextStore> makeTextStore(std::u16string text);
  std::shared_ptr<MarkerText> makeMarkerText(std::shared_ptr<TextStore> store);

  // The trust check's answer, and how often the user was asked.
  void setTrusted(bool trusted);
  bool trusted() const;
  std::int64_t trustPrompts() const;
  void countTrustPrompt();

  // Whether the three marker-range functions found by name give results.
  void setMarkerRangeFunctions(bool work);
  bool markerRangeFunctions() const;

  // Faults. Returns an id for removeFault.
  std::int64_t addFault(Fault fault);
  void removeFault(std::int64_t id);
  void clearFaults();

  // The global messaging time-out (seconds), set through the system-wide element.
  void setGlobalTimeout(double seconds);
  double globalTimeout() const;

  // Requests answered so far, by attribute/action name (tests check caching with these).
  std::int64_t requestCount(std::string_view name) const;
  std::int64_t requestCount() const;
  void resetRequestCounts();

  // Hands a notification to the observers of the element's application (main queue).
  void post(const std::shared_ptr<Element>& element, const std::string& notification);

  // Answers one request (the layer's single entry).
  Reply answer(const Request& request);

  std::uint64_t nextDomain() { return ++domains_; }

 private:
  Desktop() = default;
  std::map<std::int32_t, std::shared_ptr<Application>> apps_;
  std::weak_ptr<Application> frontmost_;
  bool trusted_ = true;
  std::int64_t trustPrompts_ = 0;
  bool markerFunctions_ = true;
  std::vector<std::pair<std::int64_t, Fault>> faults_;
  std::int64_t nextFault_ = 1;
  double globalTimeout_ = 6.0;
  std::map<std::string, std::int64_t, std::less<>> counts_;
  std::int64_t total_ = 0;
  std::uint64_t stores_ = 0;
  std::uint64_t domains_ = 0;

  Reply dispatch(const Request& request, const std::shared_ptr<Application>& app,
                 const std::shared_ptr<Element>& element);
  Reply systemWide(const Request& request);
};

// The desktop the Accessibility layer answers from. There is always one (an empty desktop at
// first, with trust granted).
std::shared_ptr<Desktop> currentDesktop();
void setCurrentDesktop(std::shared_ptr<Desktop> desktop);

// Installs a fresh desktop for the life of the object and puts the previous one back after.
class ScopedDesktop {
 public:
  ScopedDesktop();
  ~ScopedDesktop();
  ScopedDesktop(const ScopedDesktop&) = delete;
  ScopedDesktop& operator=(const ScopedDesktop&) = delete;
  Desktop& operator*() { return *desktop_; }
  Desktop* operator->() { return desktop_.get(); }
  const std::shared_ptr<Desktop>& get() const { return desktop_; }

 private:
  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<Desktop> previous_;
};

}  // namespace platform::sim
