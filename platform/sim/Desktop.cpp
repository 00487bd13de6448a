/*
 * Answers requests from a set of simulated applications. answer() counts the request, resolves its
 * target to an application and element, collects matching faults, waits out any delay, delivers
 * due input and then passes on to dispatch() or, for the system-wide target, to systemWide(). Both
 * of those rely on the lock answer() holds on simMutex(), which it gives up just for the simulated
 * wait. Which desktop is current is kept separately, under a mutex of its own.
 */
#include "platform/sim/Desktop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "platform/ax/Internal.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Text.h"
#include "platform/sim/Keyboard.h"
#include "platform/sim/TextLayout.h"
#include "platform/sim/Workspace.h"

namespace platform::sim {

using EA = ax::detail::ElementAccess;

namespace {

// Process ids stay unique across desktops, so an observer left from one desktop never hears
// another's applications.
std::atomic<std::int32_t> nextPid{4100};

// Unset fields act as wildcards. A fault tied to an element can't match a system-wide request,
// because that arrives with a null element and pid 0.
bool matches(const Fault& f, const Request& r, std::int32_t pid, const std::shared_ptr<Element>& element) {
  if (f.op != Op::any && f.op != r.op) return false;
  if (f.pid && *f.pid != pid) return false;
  if (f.element && f.element != element) return false;
  if (!f.name.empty() && f.name != r.name) return false;
  return true;
}

// The deepest element under a point; later siblings lie above earlier ones.
std::shared_ptr<Element> hit(const std::shared_ptr<Element>& e, CGPoint p) {
  auto kids = e->children();
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    auto f = (*it)->frame();
    if (f && f->contains(p)) {
      if (auto deeper = hit(*it, p)) return deeper;
      return *it;
    }
    // A child without a frame can't be hit itself but its descendants can. A child whose frame
    // misses the point rules out its whole subtree, even parts that stick out of it.
    if (!f)
      if (auto deeper = hit(*it, p)) return deeper;
  }
  return nullptr;
}

}  // namespace

// Ownership by a shared_ptr is what makes weak_from_this() usable in addApplication and
// makeTextStore.
std::shared_ptr<Desktop> Desktop::create() { return std::shared_ptr<Desktop>(new Desktop()); }

std::shared_ptr<Application> Desktop::addApplication(std::string bundleID, std::string name) {
  std::lock_guard lock(simMutex());
  auto pid = nextPid++;
  auto app = std::make_shared<Application>(weak_from_this(), pid, std::move(bundleID), std::move(name));
  // The root needs a pointer to its application, so it can be made only once make_shared has
  // returned, not inside the Application constructor.
  app->root_ = std::make_shared<Element>(app, pid, 0, "AXApplication");
  if (!app->name_.empty()) app->root_->set("AXTitle", Value(foundation::toUTF16(app->name_)));
  apps_[pid] = app;
  // With nothing frontmost, a new application takes the place silently; announcements come from
  // activate() alone.
  if (!frontmost_.lock()) frontmost_ = app;
  return app;
}

std::shared_ptr<Application> Desktop::application(std::int32_t pid) const {
  std::lock_guard lock(simMutex());
  auto it = apps_.find(pid);
  return it == apps_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Application>> Desktop::applications() const {
  std::lock_guard lock(simMutex());
  std::vector<std::shared_ptr<Application>> out;
  for (auto& [pid, app] : apps_) out.push_back(app);
  return out;
}

void Desktop::terminate(const std::shared_ptr<Application>& app) {
  std::lock_guard lock(simMutex());
  // The application stays in apps_ and can still be looked up. answer() reads the flag and treats
  // it as an endless delay.
  if (app) app->terminated_ = true;
}

void Desktop::activate(const std::shared_ptr<Application>& app) {
  bool changed = false;
  {
    std::lock_guard lock(simMutex());
    // Compared before frontmost_ is overwritten. Null clears the frontmost application and is not
    // announced.
    changed = app && frontmost_.lock() != app;
    frontmost_ = app;
  }
  // As the window system does, only a change of the frontmost application is announced.
  if (changed) detail::announceActivation(app->pid());
}

std::shared_ptr<Application> Desktop::frontmost() const {
  std::lock_guard lock(simMutex());
  return frontmost_.lock();
}

std::shared_ptr<TextStore> Desktop::makeTextStore(std::u16string text) {
  std::lock_guard lock(simMutex());
  return std::make_shared<TextStore>(weak_from_this(), ++stores_, std::move(text));
}

std::shared_ptr<MarkerText> Desktop::makeMarkerText(std::shared_ptr<TextStore> store) {
  std::lock_guard lock(simMutex());
  return std::make_shared<MarkerText>(nextDomain(), std::move(store));
}

void Desktop::setTrusted(bool trusted) {
  std::lock_guard lock(simMutex());
  trusted_ = trusted;
}
bool Desktop::trusted() const {
  std::lock_guard lock(simMutex());
  return trusted_;
}
std::int64_t Desktop::trustPrompts() const {
  std::lock_guard lock(simMutex());
  return trustPrompts_;
}
void Desktop::countTrustPrompt() {
  std::lock_guard lock(simMutex());
  ++trustPrompts_;
}

void Desktop::setMarkerRangeFunctions(bool work) {
  std::lock_guard lock(simMutex());
  markerFunctions_ = work;
}
bool Desktop::markerRangeFunctions() const {
  std::lock_guard lock(simMutex());
  return markerFunctions_;
}

std::int64_t Desktop::addFault(Fault fault) {
  std::lock_guard lock(simMutex());
  // A fault whose times has run down to 0 stays in this list without effect until it is removed,
  // so its id remains usable.
  faults_.emplace_back(nextFault_, std::move(fault));
  return nextFault_++;
}

void Desktop::removeFault(std::int64_t id) {
  std::lock_guard lock(simMutex());
  faults_.erase(std::remove_if(faults_.begin(), faults_.end(), [&](auto& f) { return f.first == id; }),
                faults_.end());
}

void Desktop::clearFaults() {
  std::lock_guard lock(simMutex());
  faults_.clear();
}

void Desktop::setGlobalTimeout(double seconds) {
  std::lock_guard lock(simMutex());
  // Zero, negative and NaN values all fail the comparison and bring back the default of 6 seconds.
  globalTimeout_ = seconds > 0 ? seconds : 6.0;
}
double Desktop::globalTimeout() const {
  std::lock_guard lock(simMutex());
  return globalTimeout_;
}

std::int64_t Desktop::requestCount(std::string_view name) const {
  std::lock_guard lock(simMutex());
  auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}
std::int64_t Desktop::requestCount() const {
  std::lock_guard lock(simMutex());
  return total_;
}
void Desktop::resetRequestCounts() {
  std::lock_guard lock(simMutex());
  counts_.clear();
  total_ = 0;
}

void Desktop::post(const std::shared_ptr<Element>& element, const std::string& notification) {
  if (!element) return;
  ax::detail::postNotification(element->pid(), element->handle(), notification);
}

Reply Desktop::answer(const Request& request) {
  std::unique_lock lock(simMutex());
  // Counting comes before the target is resolved, so requests that fail or time out are included.
  ++total_;
  auto name = std::string(request.name);
  auto counted = counts_.find(name);
  if (counted == counts_.end())
    counts_.emplace(name, 1);
  else
    ++counted->second;

  const auto& target = *request.target;
  bool systemWideTarget = EA::isSystemWide(target);
  std::int32_t pid = systemWideTarget ? 0 : EA::pid(target);
  std::shared_ptr<Application> app;
  std::shared_ptr<Element> element;
  if (!systemWideTarget) {
    app = application(pid);
    if (!app) return Reply{Answer::failure(ax::kAXErrorInvalidUIElement)};
    element = app->element(EA::id(target));
    if (!element) return Reply{Answer::failure(ax::kAXErrorInvalidUIElement)};
  }

  // The faults that take this request, each used up once.
  std::vector<Fault> taken;
  // A positive times drops by one per matching request, 0 is spent and a negative value doesn't
  // run out: with 2, the third match is ignored. Copies are taken because the list may change
  // while the lock is released below.
  for (auto& [id, f] : faults_)
    if (f.times != 0 && matches(f, request, pid, element)) {
      if (f.times > 0) --f.times;
      taken.push_back(f);
    }

  double delay = app ? app->answerDelay_ : 0;
  // Delays add up: an application delay of 0.5 with faults of 1 and 2 gives 3.5 seconds.
  for (auto& f : taken) delay += f.delay;
  if (app && app->terminated_) delay = std::numeric_limits<double>::infinity();
  if (delay > 0) {
    // A positive time-out on the target wins over the global one. A delay of 10 against a time-out
    // of 6 sleeps 6 seconds and then fails; a delay equal to the time-out is still answered. The
    // infinite delay of a terminated application therefore ends in kAXErrorCannotComplete.
    double timeout = EA::timeout(target) > 0 ? EA::timeout(target) : globalTimeout_;
    // Other threads can change the tree during the sleep. This releases one level of the recursive
    // lock, so a caller that already holds simMutex() would block them throughout.
    lock.unlock();
    foundation::clock().sleep(std::min(delay, timeout));
    lock.lock();
    if (delay > timeout) return Reply{Answer::failure(ax::kAXErrorCannotComplete)};
    // The element may have gone while the application took its time.
    if (element && !app->element(EA::id(target))) return Reply{Answer::failure(ax::kAXErrorInvalidUIElement)};
  }

  // Input the application has got round to handling shows before it answers.
  if (app) deliverDueInput(pid);

  // The first fault in insertion order with an error or noValue ends the request here, so a failed
  // set or action leaves the element untouched.
  for (auto& f : taken) {
    if (f.error) return Reply{Answer::failure(*f.error)};
    if (f.noValue) return Reply{Answer::none()};
  }
  Reply reply = systemWideTarget ? systemWide(request) : dispatch(request, app, element);
  // Several wrong functions chain, each receiving the answer the one before it produced. Names and
  // settable in the reply are not altered.
  for (auto& f : taken)
    if (f.wrong) reply.answer = f.wrong(reply.answer, request.parameter);
  return reply;
}

Reply Desktop::dispatch(const Request& request, const std::shared_ptr<Application>& app,
                        const std::shared_ptr<Element>& element) {
  Reply reply;
  switch (request.op) {
    case Op::get:
      reply.answer = element->copyAttribute(request.name);
      break;
    case Op::parameterized:
      if (!request.parameter) return Reply{Answer::failure(ax::kAXErrorIllegalArgument)};
      reply.answer = element->copyParameterized(request.name, *request.parameter);
      break;
    case Op::set:
      if (!request.parameter) return Reply{Answer::failure(ax::kAXErrorIllegalArgument)};
      reply.answer.error = element->setAttribute(request.name, *request.parameter);
      break;
    case Op::settable: {
      auto [err, ok] = element->settable(request.name);
      reply.answer.error = err;
      reply.settable = ok;
      break;
    }
    case Op::action:
      reply.answer.error = element->performAction(request.name);
      break;
    case Op::names:
      if (request.name == "AXAttributeNames")
        reply.names = element->attributeNames();
      else if (request.name == "AXParameterizedAttributeNames")
        reply.names = element->parameterizedNames();
      else
        reply.names = element->actionNames();
      break;
    case Op::position: {
      // The search starts at the application's root, whichever of its elements was the target.
      auto found = hit(app->root(), request.point);
      if (!found) return Reply{Answer::failure(ax::kAXErrorNoValue)};
      reply.answer = Answer::of(Value(found->handle()));
      break;
    }
    // Nothing is done for these here; an observe request still passes through the delays and
    // faults in answer().
    case Op::observe:
    case Op::any:
      break;
  }
  return reply;
}

Reply Desktop::systemWide(const Request& request) {
  auto front = frontmost_.lock();
  if (request.op == Op::get) {
    if (request.name == "AXFocusedApplication") {
      if (!front) return Reply{Answer::failure(ax::kAXErrorNoValue)};
      return Reply{Answer::of(Value(EA::application(front->pid())))};
    }
    if (request.name == "AXFocusedUIElement") {
      auto f = front ? front->focused() : nullptr;
      if (!f) return Reply{Answer::failure(ax::kAXErrorNoValue)};
      return Reply{Answer::of(Value(f->handle()))};
    }
    return Reply{Answer::failure(ax::kAXErrorAttributeUnsupported)};
  }
  if (request.op == Op::position) {
    std::vector<std::shared_ptr<Application>> order;
    if (front) order.push_back(front);
    // The map is ordered by pid, and pids are handed out in rising order, so the applications
    // behind the front one are searched oldest first.
    for (auto& [pid, app] : apps_)
      if (app != front && !app->terminated_) order.push_back(app);
    for (auto& app : order)
      if (auto found = hit(app->root(), request.point)) return Reply{Answer::of(Value(found->handle()))};
    return Reply{Answer::failure(ax::kAXErrorNoValue)};
  }
  if (request.op == Op::names) return Reply{};
  return Reply{Answer::failure(ax::kAXErrorIllegalArgument)};
}

namespace {

std::mutex& currentMutex() {
  static std::mutex m;
  return m;
}

// Returns a reference to the shared slot, so callers must hold currentMutex() while they use it.
// The static is built on first use, which avoids depending on initialization order between source
// files.
std::shared_ptr<Desktop>& currentSlot() {
  static std::shared_ptr<Desktop> d = Desktop::create();
  return d;
}

}  // namespace

std::shared_ptr<Desktop> currentDesktop() {
  std::lock_guard lock(currentMutex());
  return currentSlot();
}

void setCurrentDesktop(std::shared_ptr<Desktop> desktop) {
  std::lock_guard lock(currentMutex());
  // Null installs a new empty desktop, which keeps currentDesktop() from returning null.
  currentSlot() = desktop ? std::move(desktop) : Desktop::create();
}

// previous_ has to be read before the body installs the new desktop. Nested scopes must end in
// reverse order for the restore to come out right.
ScopedDesktop::ScopedDesktop() : desktop_(Desktop::create()), previous_(currentDesktop()) {
  setCurrentDesktop(desktop_);
}

ScopedDesktop::~ScopedDesktop() { setCurrentDesktop(previous_); }

}  // namespace platform::sim
