/*
 * Runs a group's changes at once, with its context on top of a stack so that nested groups see the
 * innermost one, then schedules the completion on the shared clock.
 */
#include "platform/appkit/Animation.h"

#include <vector>

#include "platform/foundation/Clock.h"

namespace platform::appkit {

namespace {
std::vector<AnimationContext*>& groups() {
  static std::vector<AnimationContext*> stack;
  return stack;
}
}  // namespace

void AnimationContext::runAnimationGroup(const std::function<void(AnimationContext&)>& changes,
                                         std::function<void()> completion) {
  AnimationContext context;
  groups().push_back(&context);
  if (changes) changes(context);
  groups().pop_back();
  if (!completion) return;
  // The completion runs once the group's animations are done, on the main queue.
  auto item = std::make_shared<foundation::WorkItem>(std::move(completion));
  // The duration is read after the changes ran: setting 0.5 there delays the completion by 0.5,
  // and a negative value counts as 0.
  foundation::clock().asyncAfter(context.duration > 0 ? context.duration : 0, item);
}

AnimationContext* AnimationContext::current() { return groups().empty() ? nullptr : groups().back(); }

}  // namespace platform::appkit
