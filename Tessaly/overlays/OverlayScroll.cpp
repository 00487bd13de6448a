// Following the other application's text: the 0.5 s follow timer, and scroll following, which
// measures one character (or the page) per 1/60 s tick off the main thread and moves the marks,
// word boxes, an open card and the page badges by the measured distance.
#include <algorithm>
#include <cmath>

#include "every-app/RectMath.h"
#include "overlays/OverlayController.h"
#include "platform/appkit/Animation.h"
#include "platform/appkit/Layer.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Text.h"

namespace tessaly {

namespace ak = platform::appkit;
namespace pf = platform::foundation;

namespace {
constexpr double FOLLOW_INTERVAL = 1.0 / 60;
constexpr std::int64_t SLOW_MEDIAN_MS = 34;
}  // namespace

void OverlayController::follow() {
  auto field = checker->field;
  if (!field || scrollSettle) return;
  bool document = isDocument(*field);
  // A long text costs a copy on every tick; the platform tells when it surely did not change.
  auto serial = field->textSerial();
  std::u16string read;
  const std::u16string* current = &read;
  if (serial && followedText && followedText->serial == *serial) {
    current = &followedText->text;
  } else {
    followedText.reset();
    read = field->text().value_or(u"");
    // Kept only when the serial stood all through the read, so the text is the serial's own.
    if (serial && field->textSerial() == serial) {
      followedText = FollowedText{*serial, std::move(read)};
      current = &followedText->text;
    }
  }
  const std::u16string& text = *current;
  bool same = text == checker->text;
  // Nothing moved and nothing changed: the marks, the badge and the popup stand where they are.
  if (same && !document && followSeen) {
    followTurn = !followTurn;
    if (*followSeen == look(*field, false)) return;
  }
  if (badge && badge->place) badge->panel->setFrame(CGRect{badge->place(badge->size), badge->size}, true);
  if (document) {
    std::optional<CGRect> frame;
    if (auto page = checker->fields->pageElement(*field)) frame = FocusedField::frameOf(*page);
    if (!frame) frame = FocusedField::frameOf(field->element);
    focusedPage = frame ? std::optional<CGRect>(cocoa(*frame)) : std::nullopt;
    auto box = checker->badgeBoxFrame(std::nullopt);
    focusedBox = box ? std::optional<CGRect>(cocoa(*box)) : std::nullopt;
  }
  if (!popupView.empty() && popup && popup->place)
    popup->panel->setFrame(CGRect{popup->place(popup->size), popup->size}, true);
  if (same) {
    checker->refreshPages(false);
    if (positions()) drawUnderlines(checker->suggestions, text);
    updatePageBadges(positions() ? 1 : 2);
    if (!document) followSeen = look(*field, true);
  } else {
    followSeen.reset();
    checker->fieldChanged(field);
  }
}

OverlayController::Seen OverlayController::look(FocusedField& field, bool whole) {
  Seen seen = !whole && followSeen ? *followSeen : Seen{};
  seen.field = &field;
  std::string& marks = seen.marks;
  marks = pf::formatInt(tier()) + "|" + popupView + "|" + popupFor.value_or("") + "|" +
          pf::formatInt(static_cast<std::int64_t>(checker->otherPages.size()));
  for (const auto& s : checker->suggestions)
    marks += "|" + s.id + "@" + pf::formatInt(s.range.location) + "+" + pf::formatInt(s.range.length);
  // One character of the text stands for where the text is drawn: it moves when the text scrolls
  // or its window moves (without one, the field's position does); the field's size tells the rest.
  // A tick asks about one of the two, the next about the other, so an idle tick costs one request.
  // A character's box is never answered from what the accessibility layer kept, so asking it also
  // tells that layer whether what it kept of the field still stands; a field without marks has
  // its first character asked for that.
  std::optional<std::int64_t> probe;
  if (anchor) {
    probe = anchor->range.location;
  } else if (!checker->suggestions.empty()) {
    probe = checker->suggestions.front().range.location;
  } else {
    probe = 0;
  }
  if (probe && (*probe < 0 || *probe >= static_cast<std::int64_t>(checker->text.size()))) probe.reset();
  bool where = whole || followTurn, size = whole || !followTurn;
  if (where) {
    seen.probe = probe ? field.bounds({*probe, 1}) : std::nullopt;
    seen.origin = probe ? std::nullopt : FocusedField::originOf(field.element);
  }
  if (size) {
    auto answer = platform::ax::AXUIElementCopyAttributeValue(field.element, "AXSize");
    seen.size = answer.succeeded() && answer.value ? answer.value->size() : std::nullopt;
  }
  return seen;
}

void OverlayController::scrolled(const ak::Event& event) {
  if (stopped_) return;
  auto field = checker->field;
  if (!field) return;
  auto region = scrollView ? scrollView : markFrame();
  if (!region) return;
  if (!region->contains(ak::Event::mouseLocation())) return;
  if (!flashes.empty()) clearFlashes();
  bool paged = isDocument(*field) && focusedPage.has_value();
  if (!paged && !(positions() && (!wordBoxes.empty() || popupView == "card"))) return;
  scrollView = region;
  scrollPrecise = event.hasPreciseScrollingDeltas;
  std::weak_ptr<OverlayController> weak = weak_from_this();
  if (!scrollTimer) {
    scrollMeasures.clear();
    if (paged || slowToFollow.count(field->bundleID)) hideMarksWhileScrolling();
    scrollTimer = pf::clock().scheduledTimer(FOLLOW_INTERVAL, true, [weak] {
      if (auto me = weak.lock()) me->scrollTick();
    });
  }
  if (scrollSettle) scrollSettle->cancel();
  scrollSettle = std::make_shared<pf::WorkItem>([weak] {
    if (auto me = weak.lock()) me->settle();
  });
  pf::clock().asyncAfter(scrollPrecise ? 0.15 : 0.25, scrollSettle);
}

void OverlayController::scrollTick() {
  auto field = checker->field;
  if (measuring || !field) return;
  FocusedField::BoundsQuery callback;
  std::int64_t location = 0;
  bool pageMode = isDocument(*field) && focusedPage.has_value();
  if (pageMode) {
    AXUIElement element = checker->fields->pageElement(*field).value_or(field->element);
    CGSize size = focusedPage->size;
    callback = [element, size]() -> std::optional<CGRect> {
      auto origin = FocusedField::originOf(element);
      if (!origin) return std::nullopt;
      return CGRect{*origin, size};
    };
  } else {
    if (!anchor || !anchorQuery) return;
    callback = *anchorQuery;
    location = anchor->range.location;
  }
  measuring = true;
  std::weak_ptr<OverlayController> weak = weak_from_this();
  measureQueue->async(
      [weak, callback = std::move(callback), field = std::move(field), pageMode, location]() mutable {
        double start = ak::CACurrentMediaTime();
        auto answer = callback();
        double elapsed = ak::CACurrentMediaTime() - start;
        auto ms = static_cast<std::int64_t>(elapsed * 1000);
        // The field travels back to the main queue: it is only ever used and released there.
        pf::clock().async([weak, ms, field = std::move(field), answer, pageMode, location] {
          if (auto me = weak.lock()) me->measuredAnswer(ms, field, answer, pageMode, location);
        });
      });
}

void OverlayController::measuredAnswer(std::int64_t milliseconds, const std::shared_ptr<FocusedField>& field,
                                       std::optional<CGRect> answer, bool pageMode, std::int64_t location) {
  measuring = false;
  measured(milliseconds, field);
  if (checker->field != field || !answer || !(answer->size.width > 0) || !(answer->size.height > 0)) return;
  CGRect old;
  if (pageMode) {
    if (!focusedPage) return;
    old = *focusedPage;
  } else {
    if (!anchor || anchor->range.location != location) return;
    old = anchor->rect;
  }
  CGRect now = cocoa(*answer);
  CGPoint d{now.minX() - old.minX(), now.minY() - old.minY()};
  if (std::abs(d.x) > 0.5 || std::abs(d.y) > 0.5) shift(d);
}

void OverlayController::measured(std::int64_t milliseconds, const std::shared_ptr<FocusedField>& field) {
  scrollMeasures.push_back(milliseconds);
  if (!field || slowToFollow.count(field->bundleID) || scrollMeasures.size() < 3) return;
  auto sorted = scrollMeasures;
  std::sort(sorted.begin(), sorted.end());
  auto median = sorted[sorted.size() / 2];
  if (median <= SLOW_MEDIAN_MS) return;
  slowToFollow.insert(field->bundleID);
  say("[every-app] scroll follow in " + field->bundleID + ": slow (median " + pf::formatInt(median) +
      " ms), marks hidden while scrolling");
  hideMarksWhileScrolling();
}

void OverlayController::shift(CGPoint d) {
  if (d.x == 0 && d.y == 0) return;
  underlines->moveMarks(d);
  for (auto& box : wordBoxes) box.rect = box.rect.offsetBy(d.x, d.y);
  if (anchor) anchor->rect = anchor->rect.offsetBy(d.x, d.y);
  if (popupView == "card" && popup && popup->panel->isVisible()) {
    auto origin = popup->panel->frame().origin;
    popup->panel->setFrameOrigin({origin.x + d.x, origin.y + d.y});
  }
  auto field = checker->field;
  if (!field || !isDocument(*field) || !scrollView) return;
  CGRect view = *scrollView;
  if (badge) {
    focusedBox = moveBadge(*badge, focusedBox, d, view);
    if (focusedPage) focusedPage = focusedPage->offsetBy(d.x, d.y);
  }
  for (std::size_t i = 0; i < pageBadges.size() && i < pageFrames.size(); ++i)
    pageFrames[i] = moveBadge(*pageBadges[i], pageFrames[i], d, view);
}

std::optional<OverlayController::CGRect> OverlayController::moveBadge(OverlayPanel& panel,
                                                                      std::optional<CGRect> page, CGPoint d,
                                                                      CGRect view) {
  if (!page) return std::nullopt;
  CGRect moved = page->offsetBy(d.x, d.y);
  auto vis = intersection(moved, view);
  double w = panel.size.width, h = panel.size.height;
  if (!vis || vis->height() < h + 8) {
    if (panel.panel->isVisible()) {
      panel.hide();
      scrollHidden.insert(&panel);
    }
    return moved;
  }
  if (!panel.panel->isVisible()) {
    // Shown again only when this rule hid it.
    if (scrollHidden.erase(&panel) == 0) return moved;
  }
  double x = vis->maxX() - w - 6;
  double y = vis->height() < h + 12 ? vis->midY() - h / 2 : vis->minY() + 6;
  panel.panel->setFrameOrigin({x, y});
  if (!panel.panel->isVisible()) panel.panel->orderFrontRegardless();
  return moved;
}

void OverlayController::settle() {
  endScroll();
  if (!checker->field) return;
  checker->refreshPages(true);
  follow();
  refresh();
  if (popupView == "card" && popupFor) {
    bool kept = std::any_of(wordBoxes.begin(), wordBoxes.end(), [&](const WordBox& b) {
      return b.id == *popupFor && intersects(b.rect, underlineArea);
    });
    if (!kept) closePopup();
  }
}

void OverlayController::endScroll() {
  auto field = checker->field;
  if (!scrollMeasures.empty() && field) {
    auto sorted = scrollMeasures;
    std::sort(sorted.begin(), sorted.end());
    say("[every-app] scroll follow in " + field->bundleID + ": " +
        pf::formatInt(static_cast<std::int64_t>(sorted.size())) + " measurement(s), median " +
        pf::formatInt(sorted[sorted.size() / 2]) + " ms, max " + pf::formatInt(sorted.back()) +
        " ms, hidden " + (marksHidden ? "true" : "false"));
  }
  scrollMeasures.clear();
  showMarksAfterScroll(true);
  scrollView.reset();
  if (scrollSettle) scrollSettle->cancel();
  scrollSettle.reset();
  if (scrollTimer) scrollTimer->invalidate();
  scrollTimer.reset();
}

void OverlayController::hideMarksWhileScrolling() {
  if (marksHidden) return;
  marksHidden = true;
  auto window = underlineWindow;
  ak::AnimationContext::runAnimationGroup([&](ak::AnimationContext& context) {
    context.duration = 0.1;
    window->animator().setAlphaValue(0);
  });
}

void OverlayController::showMarksAfterScroll(bool fade) {
  if (!marksHidden) return;
  marksHidden = false;
  if (!fade) {
    underlineWindow->setAlphaValue(1);
    return;
  }
  auto window = underlineWindow;
  ak::AnimationContext::runAnimationGroup([&](ak::AnimationContext& context) {
    context.duration = 0.15;
    window->animator().setAlphaValue(1);
  });
}

}  // namespace tessaly
