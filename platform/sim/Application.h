#pragma once
// A simulated application: a process id, a bundle identifier, its application element (the root
// of its element tree), its focus, and how fast it answers.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/sim/Element.h"

namespace platform::sim {

class Desktop;

class Application : public std::enable_shared_from_this<Application> {
 public:
  std::int32_t pid() const { return pid_; }
  const std::string& bundleID() const { return bundleID_; }
  const std::string& name() const { return name_; }
  std::shared_ptr<Desktop> desktop() const { return desktop_.lock(); }

  // The application element (role "AXApplication").
  std::shared_ptr<Element> root() const { return root_; }
  // A new element of this application, not yet in the tree.
  std::shared_ptr<Element> makeElement(std::string role);
  // A window under the application element, with a frame and the title.
  std::shared_ptr<Element> addWindow(CGRect frame, std::u16string title = {});
  std::shared_ptr<Element> element(std::uint64_t id) const;

  // Focus inside the application; posts AXFocusedUIElementChanged (and AXFocusedWindowChanged
  // when the window changes). Absent clears the focus.
  void setFocused(const std::shared_ptr<Element>& element);
  std::shared_ptr<Element> focused() const { return focused_.lock(); }
  std::shared_ptr<Element> focusedWindow() const;

  // Every request to this application waits this long before it is answered (an application
  // that answers late); infinity: it never answers (a hung application).
  void setAnswerDelay(double seconds);
  double answerDelay() const { return answerDelay_; }
  // A terminated application answers nothing (kAXErrorInvalidUIElement / kAXErrorCannotComplete).
  bool terminated() const { return terminated_; }

  Application(std::weak_ptr<Desktop> desktop, std::int32_t pid, std::string bundleID, std::string name);

 private:
  friend class Desktop;
  friend class Element;
  std::weak_ptr<Desktop> desktop_;
  std::int32_t pid_;
  std::string bundleID_;
  std::string name_;
  std::shared_ptr<Element> root_;
  std::map<std::uint64_t, std::weak_ptr<Element>> elements_;
  std::uint64_t nextId_ = 1;
  std::weak_ptr<Element> focused_;
  double answerDelay_ = 0;
  bool terminated_ = false;
  void registerElement(const std::shared_ptr<Element>& element);
};

}  // namespace platform::sim
