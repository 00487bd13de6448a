// Green flashes over text that a fix has just changed, fading after a few seconds; a pulse of
// the field badge when the changed text cannot be found on screen.
#include <algorithm>
#include <optional>
#include <vector>

#include "every-app/RectMath.h"
#include "overlays/OutwardWalk.h"
#include "overlays/OverlayController.h"
#include "platform/appkit/Animation.h"
#include "platform/foundation/Text.h"

namespace tessaly {

namespace ak = platform::appkit;
namespace pf = platform::foundation;

namespace {
constexpr double FLASH_DELAY = 0.2;
// Seconds a flash window stays up, fade included: the fade starts 5.0 - 0.6 = 4.4 s after the
// window is shown.
constexpr double FLASH_LIFE = 5.0;
constexpr double FLASH_FADE = 0.6;
// Cap on the ranges measured for one flash, taken from the front of the list before empty ones are
// skipped. The change count in the log is still that of the whole list.
constexpr std::size_t FLASH_RANGES = 50;

// Cuts the fraction toward zero, so 12.9 gives 12. Used for log lines only.
std::string whole(double v) { return pf::formatInt(static_cast<std::int64_t>(v)); }
}  // namespace

// The delayed block owns the field but holds the controller weakly: a controller released within
// the delay flashes nothing.
void OverlayController::flash(std::shared_ptr<FocusedField> field, std::vector<CFRange> ranges) {
  std::weak_ptr<OverlayController> weak = weak_from_this();
  pf::mainAsyncAfter(FLASH_DELAY, [weak, field = std::move(field), ranges = std::move(ranges)] {
    if (auto me = weak.lock()) me->flashStep(field, ranges);
  });
}

void OverlayController::flashStep(const std::shared_ptr<FocusedField>& field,
                                  const std::vector<CFRange>& ranges) {
  // stopped_ is read after the delay, so a flash asked for just before the controller stopped puts
  // up no window.
  if (!field || stopped_) return;
  bool canMeasure = positions();
  auto text = field->text();
  // Grown by 4 points at the sides and 6 at top and bottom, so that a box just past the edge still
  // counts as in view.
  CGRect view = markFrame().value_or(CGRect{}).insetBy(-4, -6);
  std::vector<CGRect> measured;
  if (canMeasure && text && !ranges.empty()) {
    const std::size_t count = std::min(ranges.size(), FLASH_RANGES);
    // A range's boxes on screen, big enough to be seen.
    auto boxesOf = [&](CFRange range) {
      std::vector<CGRect> out;
      for (const auto& b : markBoxes(*field, range, *text)) {
        // Dropped only when it has neither width nor height: a box 0 wide and 16 high stays and is
        // widened below.
        if (!(b.width() > 0) && !(b.height() > 0)) continue;
        CGRect s = cocoa(b);
        double w = std::max(6.0, s.width()), h = std::max(14.0, s.height());
        // With y up, the added height comes off the origin and the top edge stays put. A box 3 by
        // 10 at y 100 becomes 6 by 14 at y 96, its top still at 110.
        out.push_back(pf::CGRectMake(s.minX(), s.minY() - (h - s.height()), w, h));
      }
      return out;
    };
    // Indexes into `ranges`. Empty ranges are left out, as they hold no text to light up.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < count; ++i)
      if (ranges[i].length > 0) order.push_back(i);
    // In a long text most of the changes lie far off screen, where no box of theirs could meet
    // the view: only those near the shown text are measured, from it outwards.
    std::optional<CFRange> shown;
    std::optional<CFRange> near;
    if (!view.isEmpty()) near = nearText(*field, static_cast<std::int64_t>(text->size()), &shown);
    if (near)
      std::erase_if(order, [&](std::size_t i) {
        // A range that only touches an end of the near part is kept: with a near part starting at
        // 1000, one ending at 999 goes and one ending at 1000 stays.
        return ranges[i].location + ranges[i].length < near->location ||
               ranges[i].location > near->location + near->length;
      });
    // One slot per range, so that the walk can measure in its own order and the boxes still come
    // out in the order of `ranges`.
    std::vector<std::vector<CGRect>> found(count);
    if (shown) {
      // A change that starts above the view and runs into it comes first among those before.
      auto split = orderOutwards(
          order, shown->location, [&](std::size_t i) { return ranges[i].location; },
          [&](std::size_t i) { return ranges[i].location + ranges[i].length; });
      walkOutwards(order, split, [&](std::size_t i, bool below) {
        found[i] = boxesOf(ranges[i]);
        // True once the range has boxes and they all lie past the view on the side being walked:
        // under its bottom edge going down, over its top edge going up. A range without boxes
        // gives false, since nothing is known of where it lies.
        return !found[i].empty() && std::all_of(found[i].begin(), found[i].end(), [&](const CGRect& b) {
          return below ? b.maxY() < view.minY() : b.minY() > view.maxY();
        });
      });
    } else {
      // Without a shown part there is no place to walk out from, so whatever is left in `order` is
      // measured.
      for (std::size_t i : order) found[i] = boxesOf(ranges[i]);
    }
    for (const auto& boxes : found) measured.insert(measured.end(), boxes.begin(), boxes.end());
  }
  std::vector<CGRect> kept;
  if (view.isEmpty()) {
    kept = measured;
  } else {
    for (const auto& b : measured)
      if (intersects(b, view)) kept.push_back(b);
  }
  std::string count = pf::formatInt(static_cast<std::int64_t>(ranges.size()));
  if (!kept.empty()) {
    showFlash(kept);
    CGRect all = kept.front();
    for (const auto& b : kept) all = all.unionWith(b);
    say("[every-app] flash in " + field->bundleID + ": " +
        pf::formatInt(static_cast<std::int64_t>(kept.size())) + " box(es) for " + count + " change(s), at " +
        whole(all.minX()) + "," + whole(all.minY()) + " " + whole(all.width()) + "x" + whole(all.height()));
    return;
  }
  // Nothing was kept: positions or text could not be had, or no measured box meets the view. The
  // box count in the log line tells these apart.
  if (badge && badge->loaded && badge->webView->webView())
    badge->webView->webView()->evaluateJavaScript("__overlay.pulse && __overlay.pulse(); 0", nullptr);
  say("[every-app] flash in " + field->bundleID + ": badge pulse (" + count + " change(s), positions " +
      (canMeasure ? "true" : "false") + ", text " + (text ? "true" : "false") + ", " +
      pf::formatInt(static_cast<std::int64_t>(measured.size())) + " box(es) measured, view " +
      whole(view.width()) + "x" + whole(view.height()) + ")");
}

// Draws all boxes in one click-through window that spans them. `boxes` must not be empty, as
// front() is taken without a check.
void OverlayController::showFlash(const std::vector<CGRect>& boxes) {
  CGRect all = boxes.front();
  for (const auto& b : boxes) all = all.unionWith(b);
  CGRect frame = all.insetBy(-2, -2);
  auto window = ak::Window::make(frame, ak::WindowStyle::borderless, ak::BackingStoreType::buffered, false);
  window->setOpaque(false);
  window->setBackgroundColor(ak::Color::clear());
  window->setIgnoresMouseEvents(true);
  window->setLevel(ak::WindowLevels::floating);
  window->setHasShadow(false);
  window->setReleasedWhenClosed(false);
  window->setCollectionBehavior(ak::WindowCollection::canJoinAllSpaces | ak::WindowCollection::transient |
                                ak::WindowCollection::fullScreenAuxiliary);
  auto view = std::make_shared<FlashView>(pf::CGRectMake(0, 0, frame.width(), frame.height()));
  // From screen to view coordinates: with the frame at x 298, a box at x 300 is drawn at x 2.
  for (const auto& b : boxes) view->boxes.push_back(b.offsetBy(-frame.minX(), -frame.minY()));
  view->setNeedsDisplay();
  window->setContentView(view);
  window->orderFrontRegardless();
  // The list is what keeps the window alive; the delayed fade and its completion hold it weakly.
  flashes.push_back(window);

  std::weak_ptr<OverlayController> weakSelf = weak_from_this();
  std::weak_ptr<ak::Window> weakWindow = window;
  pf::mainAsyncAfter(FLASH_LIFE - FLASH_FADE, [weakSelf, weakWindow] {
    auto me = weakSelf.lock();
    auto win = weakWindow.lock();
    // A window that is no longer in the list was taken down by clearFlashes() in the meantime and
    // is not faded.
    if (!me || !win || std::find(me->flashes.begin(), me->flashes.end(), win) == me->flashes.end()) return;
    ak::AnimationContext::runAnimationGroup(
        [&](ak::AnimationContext& context) {
          context.duration = FLASH_FADE;
          win->animator().setAlphaValue(0);
        },
        [weakSelf, weakWindow] {
          auto me = weakSelf.lock();
          auto win = weakWindow.lock();
          if (me && win) me->clearFlash(win);
        });
  });
}

// Fades already scheduled are not cancelled; they find their window gone or out of the list and do
// nothing.
void OverlayController::clearFlashes() {
  for (auto& w : flashes) w->orderOut();
  flashes.clear();
}

// For a window no longer in the list the erase removes nothing. Don't pass a reference to an
// element of `flashes`: remove() shifts the elements while it still compares with it.
void OverlayController::clearFlash(const std::shared_ptr<ak::Window>& window) {
  window->orderOut();
  flashes.erase(std::remove(flashes.begin(), flashes.end(), window), flashes.end());
}

}  // namespace tessaly
