#pragma once
// Animation groups (NSAnimationContext.runAnimationGroup). Inside a group, changes made through
// a window's animator animate over the group's duration; the completion runs on the main queue
// once the duration has passed (virtual time in tests).
#include <functional>

namespace platform::appkit {

class AnimationContext {
 public:
  // runAnimationGroup(_:completionHandler:)
  static void runAnimationGroup(const std::function<void(AnimationContext&)>& changes,
                                std::function<void()> completion = nullptr);
  // The group being built, or null outside a group.
  static AnimationContext* current();

  double duration = 0.25;
  bool allowsImplicitAnimation = false;
};

}  // namespace platform::appkit
