// The popup: a badge's list or one suggestion's card, its placement, hover cards over underlined
// words, and the actions the overlay page posts from it.
#include <algorithm>

#include "core/Localization.h"
#include "every-app/RectMath.h"
#include "overlays/OverlayController.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/Workspace.h"
#include "platform/net/URL.h"

namespace tessaly {

namespace ak = platform::appkit;
namespace pf = platform::foundation;

void OverlayController::closePopup() {
  if (popup) popup->hide();
  popupView.clear();
  listPage.reset();
  popupFor.reset();
  cardByHover = false;
  cancelHoverHide();
}

// Emptied as well as cancelled: mouseMoved() takes a set `hoverHide` for a hide still to come and
// would schedule no other.
void OverlayController::cancelHoverHide() {
  if (hoverHide) hoverHide->cancel();
  hoverHide.reset();
}

void OverlayController::trackListOpened(std::int64_t count) {
  std::string state = "issues";
  // The flag counts only when there are no suggestions; with one or more the state is "issues"
  // whatever the flag says.
  if (count < 1) state = checker->store->flag("unavailable") ? "off" : "ok";
  checker->track("badge_hovered", {{"badge", "full"}, {"state", state}, {"count", count}});
}

void OverlayController::openList(std::optional<std::int64_t> page) {
  // View, id and page are set before the popup is shown, because popupOrigin() chooses the anchor
  // from them.
  popupView = "list";
  popupFor.reset();
  listPage = page;
  if (!popup) return;
  popup->render({{"view", "list"}, {"suggestions", suggestionState(checker->badgeSuggestions(listPage))}});
  popup->show();
}

void OverlayController::trackCard(const std::string& event, const Suggestion& suggestion) {
  Object props = checker->cardProps(suggestion.id);
  // Written after the checker's props, so this value wins. An empty replacement means that the fix
  // only deletes text.
  props["kind"] = suggestion.replacement.empty() ? "remove" : "replace";
  checker->track(event, props);
}

void OverlayController::openCard(const Suggestion& suggestion, bool hover) {
  trackCard("suggestion_shown", suggestion);
  popupView = "card";
  popupFor = suggestion.id;
  // A hover card closes by itself once the pointer has left it; a card opened otherwise is left
  // alone by mouseMoved() until another word is hovered.
  cardByHover = hover;
  if (!popup) return;
  popup->render({{"view", "card"}, {"suggestions", suggestionState({suggestion})}});
  popup->show();
}

// Picks an anchor, then fits the popup around it. The first that can be had is taken: the card's
// word, the visible page badge of the list, the visible field badge, and last a 32 by 26 box in
// the field's bottom right corner. Without a field or its visible frame the answer is (0, 0).
OverlayController::CGPoint OverlayController::popupOrigin(CGSize size) {
  auto field = checker->field;
  if (!field) return {0, 0};
  auto visible = field->visibleFrame();
  if (!visible) return {0, 0};
  CGRect r = cocoa(*visible);
  bool card = popupView == "card";

  std::optional<CGRect> anchorBox;
  if (card && popupFor) {
    if (auto found = checker->suggestion(*popupFor)) {
      auto word = std::find_if(wordBoxes.begin(), wordBoxes.end(),
                               [&](const WordBox& b) { return b.id == *popupFor; });
      // The drawn box is already in screen coordinates and costs no question to the other
      // application; bounds asked from the field must be converted.
      if (word != wordBoxes.end()) {
        anchorBox = word->rect;
      } else if (auto b = found->field->bounds(found->suggestion.range)) {
        anchorBox = cocoa(*b);
      }
    }
  }
  if (!anchorBox && listPage && *listPage >= 0 && *listPage < static_cast<std::int64_t>(pageBadges.size()) &&
      pageBadges[*listPage]->panel->isVisible())
    anchorBox = pageBadges[*listPage]->panel->frame();
  if (!anchorBox) {
    anchorBox = pf::CGRectMake(r.maxX() - 32, r.minY(), 32, 26);
    if (badge && badge->panel->isVisible()) anchorBox = badge->panel->frame();
  }
  CGRect A = *anchorBox;

  CGRect V;
  auto screens = ak::Screen::screens();
  // The first screen the anchor touches, else the first in the list. With no screens at all, V
  // stays a zero rectangle.
  auto hit = std::find_if(screens.begin(), screens.end(),
                          [&](const ak::Screen& s) { return intersects(s.frame, A); });
  if (hit != screens.end())
    V = hit->visibleFrame;
  else if (!screens.empty())
    V = screens.front().visibleFrame;

  double gap = card ? 0 : 4;
  // Below the anchor, or above it when there is no room. For a list 90 high and a badge from y 100
  // to 120, y is 100 - 90 - 4 = 6; if the visible area starts at 40, y becomes 120 + 4 = 124.
  double y = A.minY() - size.height - gap;
  if (y < V.minY()) y = A.maxY() + gap;
  // A card lines up with the left edge of its word, a list with the right edge of its badge. The
  // right margin is applied last and wins: on a screen from 0 to 1440, a card 300 wide at x 1300
  // moves to 1136.
  double x = card ? A.minX() : A.maxX() - size.width;
  if (x <= V.minX() + 4) x = V.minX() + 4;
  x = std::min(x, V.maxX() - size.width - 4);
  return {x, y};
}

void OverlayController::popupAction(const std::string& action, const std::optional<std::string>& id) {
  if (action == "apply" || action == "dismiss") {
    if (id) {
      bool apply = action == "apply";
      // Looked up and tracked before the change is made, after which the checker may no longer
      // hold the suggestion.
      if (auto found = checker->suggestion(*id))
        trackCard(apply ? "suggestion_accepted" : "suggestion_dismissed", found->suggestion);
      if (apply)
        checker->apply(*id);
      else
        checker->dismiss(*id);
    }
    // Only a card closes, even when no id came with the action; a list stays open.
    if (popupView == "card") closePopup();
    return;
  }
  if (action == "fixAll") {
    auto items = checker->badgeSuggestions(listPage);
    std::vector<std::string> ids;
    for (const auto& s : items) ids.push_back(s.id);
    Object props = checker->groupProps(ids);
    props["badge"] = "full";
    props["count"] = static_cast<std::int64_t>(items.size());
    checker->track("fix_all_clicked", props);
    // Copied now, because closePopup() resets listPage and applyAll() needs the group.
    auto group = listPage;
    // The list goes at once; the fixes are written over the next moments and then flashed.
    closePopup();
    std::weak_ptr<OverlayController> weak = weak_from_this();
    checker->applyAll(group, [weak](std::vector<EveryAppChecker::FieldRanges> results) {
      auto me = weak.lock();
      if (!me || me->stopped_) return;
      // Fields in which nothing changed are dropped; each of the others gets a flash of its own.
      std::erase_if(results, [](const EveryAppChecker::FieldRanges& r) { return r.ranges.empty(); });
      if (results.empty()) {
        me->say("[every-app] flash: nothing fixed to show");
        return;
      }
      for (auto& r : results) me->flash(r.field, r.ranges);
    });
    return;
  }
  if (action == "close") {
    // Taken before closePopup() empties popupFor.
    if (popupView == "card") cardClosedFor = popupFor;
    closePopup();
    return;
  }
  if (action == "website") {
    checker->track("card_brand_link_clicked", {{"card", "suggestion"}});
    closePopup();
    std::string text = L("safari_app_website_url");
    if (platform::net::URL::parse(text)) ak::NSWorkspace::shared().open(text);
    return;
  }
}

void OverlayController::mouseMoved() {
  if (stopped_) return;
  CGPoint p = ak::Event::mouseLocation();
  // The panels hear of the pointer before any of the returns below, so that their pages also learn
  // when it leaves.
  if (popup) popup->pointer(p);
  if (badge) badge->pointer(p);
  for (auto& pb : pageBadges) pb->pointer(p);

  if (!positions() || !checker->field) return;
  if (popupView == "list" || pillUp) return;
  bool card = popupView == "card";
  if (card && popup && popup->panel->isVisible() && popup->panel->frame().contains(p)) {
    cancelHoverHide();
    return;
  }
  if (underlineArea.contains(p)) {
    for (const auto& box : wordBoxes) {
      // The target is 1 point wider on each side and 3 points taller at top and bottom: a word 40
      // by 16 answers within 42 by 22.
      CGRect grown = pf::CGRectMake(box.rect.minX() - 1, box.rect.minY() - 3, box.rect.width() + 2,
                                    box.rect.height() + 6);
      if (!grown.contains(p)) continue;
      cancelHoverHide();
      // The card for this word is already up; opening it again would track it as shown once more.
      if (card && popupFor == box.id) return;
      if (auto found = checker->suggestion(box.id)) openCard(found->suggestion, true);
      return;
    }
  }
  if (!(card && cardByHover)) return;
  // Within 8 points of the card the pointer still counts as on it, and a pending hide is called
  // off.
  if (popup && popup->panel->frame().insetBy(-8, -8).contains(p)) {
    cancelHoverHide();
    return;
  }
  // Further moves do not restart the wait, so the 0.2 s run from the first move away.
  if (hoverHide) return;
  std::weak_ptr<OverlayController> weak = weak_from_this();
  hoverHide = std::make_shared<pf::WorkItem>([weak] {
    auto me = weak.lock();
    if (!me) return;
    // Run: no longer pending.
    me->hoverHide.reset();
    // Checked again because openCard() does not cancel a pending hide: a card opened without hover
    // during the wait must stay.
    if (me->popupView == "card" && me->cardByHover) me->closePopup();
  });
  pf::clock().asyncAfter(0.2, hoverHide);
}

}  // namespace tessaly
