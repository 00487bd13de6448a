/*
 * Keeps one simulated application's elements and its focus. Elements are registered weakly under
 * ids handed out here, so a lookup finds one only while something else, such as the tree, still
 * owns it. Shared state is changed under simMutex(), and setFocused() releases its own hold before
 * it posts through the desktop.
 */
#include "platform/sim/Application.h"

#include <mutex>

#include "platform/foundation/Text.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/TextLayout.h"

namespace platform::sim {

Application::Application(std::weak_ptr<Desktop> desktop, std::int32_t pid, std::string bundleID,
                         std::string name)
    : desktop_(std::move(desktop)), pid_(pid), bundleID_(std::move(bundleID)), name_(std::move(name)) {}

void Application::registerElement(const std::shared_ptr<Element>& element) {
  elements_[element->id()] = element;
}

std::shared_ptr<Element> Application::makeElement(std::string role) {
  std::lock_guard lock(simMutex());
  auto e = std::make_shared<Element>(weak_from_this(), pid_, nextId_++, std::move(role));
  registerElement(e);
  return e;
}

std::shared_ptr<Element> Application::addWindow(CGRect frame, std::u16string title) {
  auto w = root_->makeChild("AXWindow");
  w->setSubrole("AXStandardWindow");
  w->setFrame(frame);
  w->set("AXTitle", Value(std::move(title)));
  return w;
}

std::shared_ptr<Element> Application::element(std::uint64_t id) const {
  std::lock_guard lock(simMutex());
  // Id 0 means the root, which Desktop::addApplication builds without registering; makeElement
  // counts from 1, so the two don't collide.
  if (id == 0) return root_;
  auto it = elements_.find(id);
  return it == elements_.end() ? nullptr : it->second.lock();
}

namespace {

std::shared_ptr<Element> windowOf(std::shared_ptr<Element> e) {
  for (; e; e = e->parent())
    if (e->role() == "AXWindow") return e;
  return nullptr;
}

}  // namespace

std::shared_ptr<Element> Application::focusedWindow() const {
  std::lock_guard lock(simMutex());
  // If no window encloses the focus, the root's first AXWindow child stands in.
  if (auto w = windowOf(focused_.lock())) return w;
  for (auto& c : root_->children())
    if (c->role() == "AXWindow") return c;
  return nullptr;
}

void Application::setFocused(const std::shared_ptr<Element>& element) {
  std::shared_ptr<Element> oldWindow, newWindow;
  {
    std::lock_guard lock(simMutex());
    // The old window must be read before focused_ is overwritten, or the comparison below could
    // not see a change.
    oldWindow = windowOf(focused_.lock());
    focused_ = element;
    newWindow = windowOf(element);
  }
  auto desktop = desktop_.lock();
  if (!desktop) return;
  // Clearing the focus still posts, on the application element; newWindow is then null, so no
  // window change follows.
  desktop->post(element ? element : root_, "AXFocusedUIElementChanged");
  if (newWindow && newWindow != oldWindow) desktop->post(newWindow, "AXFocusedWindowChanged");
}

void Application::setAnswerDelay(double seconds) {
  std::lock_guard lock(simMutex());
  answerDelay_ = seconds;
}

}  // namespace platform::sim
