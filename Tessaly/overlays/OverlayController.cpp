// The overlay controller's construction and teardown, refresh() with the badge status, the field
// badge and the page badges, and the follow timer's start.
#include "overlays/OverlayController.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "every-app/RectMath.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/Text.h"

namespace tessaly {

namespace ak = platform::appkit;
namespace pf = platform::foundation;

namespace {

// Empty text counts as blank too.
bool blank(const std::u16string& text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return u_isUWhiteSpace(c); });
}

}  // namespace

// The checks that give null come before the object is made, so a failed start leaves nothing to
// undo. The callbacks need a weak pointer to the finished shared object, which its constructor
// cannot supply, so they are wired here. Either panel may still be null afterwards, which is why
// its users test it.
std::shared_ptr<OverlayController> OverlayController::make(std::shared_ptr<EveryAppChecker> checker,
                                                           std::shared_ptr<EveryAppEngine> engine,
                                                           LogCallback log) {
  if (!checker || !engine) return nullptr;
  auto root = ExtensionRuntime::extensionRoot();
  if (!root) return nullptr;
  auto boot = ExtensionRuntime::baseBoot(*root);
  if (!boot) return nullptr;
  auto badgeFiles = ExtensionRuntime::files();
  auto popupFiles = ExtensionRuntime::files();
  if (!badgeFiles || !popupFiles) return nullptr;

  std::shared_ptr<OverlayController> self(
      new OverlayController(std::move(checker), std::move(engine), std::move(log)));
  // Kept as a member because updatePageBadges() makes further panels from it later. The panels get
  // an empty storage object in place of whatever the base boot holds.
  self->panelBoot = *boot;
  self->panelBoot["context"] = "overlay";
  self->panelBoot["storage"] = pf::Object{};
  self->badge = OverlayPanel::make(badgeFiles, self->panelBoot);
  self->popup = OverlayPanel::make(popupFiles, self->panelBoot);

  auto& w = *self->underlineWindow;
  w.setOpaque(false);
  w.setBackgroundColor(ak::Color::clear());
  // Clicks must pass through the underlines to the app beneath. The window thus gets no pointer
  // events of its own, and the monitors below follow the pointer instead.
  w.setIgnoresMouseEvents(true);
  w.setLevel(ak::WindowLevels::floating);
  w.setHasShadow(false);
  // The controller owns the window through its pointer, so closing it must not release it as well.
  w.setReleasedWhenClosed(false);
  w.setCollectionBehavior(ak::WindowCollection::canJoinAllSpaces | ak::WindowCollection::transient |
                          ak::WindowCollection::fullScreenAuxiliary);
  w.setContentView(self->underlines);

  // The controller holds the panels and the checker, and they hold these callbacks. A strong
  // pointer in them would close a circle, and the destructor would never run.
  std::weak_ptr<OverlayController> weak = self;
  if (self->badge) {
    // The frame is asked for at each placing, so the badge lands where the field is now and not
    // where it was when the panel was made.
    self->badge->place = [weak](CGSize size) {
      auto me = weak.lock();
      if (!me) return CGPoint{0, 0};
      auto field = me->checker->field;
      return me->badgePlace(field ? me->checker->fields->visibleBadgeFrame(*field) : std::nullopt, size);
    };
    self->badge->onAction = [weak](const std::string& action, const std::optional<std::string>&) {
      if (auto me = weak.lock()) me->badgeClick(std::nullopt, action);
    };
  }
  if (self->popup) {
    self->popup->place = [weak](CGSize size) {
      auto me = weak.lock();
      return me ? me->popupOrigin(size) : CGPoint{0, 0};
    };
    self->popup->onAction = [weak](const std::string& action, const std::optional<std::string>& id) {
      if (auto me = weak.lock()) me->popupAction(action, id);
    };
  }
  self->checker->onUpdate = [weak] {
    if (auto me = weak.lock()) me->refresh();
  };

  auto moved = ak::eventMask(ak::EventType::mouseMoved);
  // A global monitor sees only events going to other apps and a local one only those of this app,
  // so pointer moves need both.
  if (auto t = ak::EventMonitor::addGlobalMonitorForEvents(moved, [weak](const ak::Event&) {
        if (auto me = weak.lock()) me->mouseMoved();
      }))
    self->mouseMonitors.push_back(*t);
  if (auto t = ak::EventMonitor::addLocalMonitorForEvents(moved, [weak](const ak::Event& e) {
        if (auto me = weak.lock()) me->mouseMoved();
        // A local monitor stands in the event's path: returning nothing would swallow the move
        // before this app's windows get it.
        return std::optional<ak::Event>(e);
      }))
    self->mouseMonitors.push_back(*t);
  if (auto t = ak::EventMonitor::addGlobalMonitorForEvents(ak::eventMask(ak::EventType::scrollWheel),
                                                           [weak](const ak::Event& e) {
                                                             if (auto me = weak.lock()) me->scrolled(e);
                                                           }))
    self->mouseMonitors.push_back(*t);
  return self;
}

OverlayController::OverlayController(std::shared_ptr<EveryAppChecker> checker,
                                     std::shared_ptr<EveryAppEngine> engine, LogCallback log)
    : checker(std::move(checker)),
      engine(std::move(engine)),
      underlineWindow(
          ak::Window::make(CGRect{}, ak::WindowStyle::borderless, ak::BackingStoreType::buffered, true)),
      underlines(UnderlineView::make(CGRect{})),
      log(std::move(log)),
      measureQueue(std::make_unique<pf::SerialQueue>(MEASURE_QUEUE)) {}

OverlayController::~OverlayController() {
  // The owner stops the controller; one that was dropped without it still leaves no timer,
  // monitor or window behind.
  stop();
}

void OverlayController::say(const std::string& line) const {
  if (log) log(line);
}

bool OverlayController::positions() const { return engine->currentTier == FieldTier::positions; }

// At tier 2 refresh() hands drawUnderlines() an empty list, and caretCard() finds no suggestion at
// the caret.
std::int64_t OverlayController::tier() const { return positions() ? 1 : 2; }

bool OverlayController::isDocument(FocusedField& field) const {
  return checker->fields->isPaged(field) || checker->fields->pageElement(field).has_value();
}

// Turns a rectangle measured down from the top of the first screen into one measured up from its
// bottom. On a screen 1000 high, a box at y 100 that is 50 high lands at 1000 - 150 = 850. The
// first screen sets the origin even for a box on another screen.
OverlayController::CGRect OverlayController::cocoa(CGRect rect) {
  auto screens = ak::Screen::screens();
  double height = screens.empty() ? 0 : screens.front().frame.height();
  return pf::CGRectMake(rect.minX(), height - rect.maxY(), rect.width(), rect.height());
}

OverlayController::Array OverlayController::suggestionState(const std::vector<Suggestion>& suggestions) {
  Array out;
  out.reserve(suggestions.size());
  for (const auto& s : suggestions) {
    out.push_back(Object{{"id", s.id},
                         {"original", pf::fromUTF16(s.original)},
                         {"replacement", pf::fromUTF16(s.replacement)},
                         {"before", pf::fromUTF16(s.before)},
                         {"after", pf::fromUTF16(s.after)}});
  }
  return out;
}

// The index is a position in otherPages, the order in which the store was given the pages. No
// answer counts as not checking.
bool OverlayController::pageChecking(std::int64_t index) {
  auto answer = checker->store->invoke("pageChecking", {SentenceStore::JSArgument(index)});
  return answer && answer->toBool();
}

// The order of the tests is the order of rank: unavailable beats checking, and checking beats
// issues. A page sharing the focused badge keeps it at checking even when the focused field itself
// is done.
std::string OverlayController::status(const std::vector<Suggestion>& items) {
  if (checker->unavailable()) return "unavailable";
  if (checker->checking()) return "checking";
  auto pages = static_cast<std::int64_t>(checker->otherPages.size());
  for (auto i : checker->focusedParts)
    if (i >= 0 && i < pages && pageChecking(i)) return "checking";
  return items.empty() ? "ok" : "issues";
}

std::string OverlayController::pageStatus(std::int64_t group, const std::vector<Suggestion>& items) {
  auto pages = static_cast<std::int64_t>(checker->otherPages.size());
  if (group >= 0 && group < static_cast<std::int64_t>(checker->badgeGroups.size()))
    for (auto i : checker->badgeGroups[group])
      if (i >= 0 && i < pages && pageChecking(i)) return "checking";
  return items.empty() ? "ok" : "issues";
}

OverlayController::Object OverlayController::badgeProps(const std::string& status, std::int64_t tier,
                                                        const std::vector<Suggestion>& items) const {
  return Object{
      {"view", "badge"}, {"status", status}, {"tier", tier}, {"suggestions", suggestionState(items)}};
}

// Puts the badge 6 in from the right and bottom edges, or centres it vertically when the box
// cannot spare 6 above and below. For a 24 by 24 badge and a converted box at (100, 500), 200 wide
// and 30 high, 30 is less than 36, so the place is (270, 503). At a height of 100 it is (270,
// 506).
OverlayController::CGPoint OverlayController::badgePlace(std::optional<CGRect> frame, CGSize size) const {
  if (!frame) return {0, 0};
  CGRect r = cocoa(*frame);
  double x = r.maxX() - size.width - 6;
  double y = r.height() < size.height + 12 ? r.midY() - size.height / 2 : r.minY() + 6;
  return {x, y};
}

// hideAll() leaves the timer running. This stops it too and lets go of it, so that startTimer()
// can make a new one at the next full refresh.
void OverlayController::hideEverything() {
  hideAll();
  if (timer) timer->invalidate();
  timer.reset();
}

void OverlayController::refresh() {
  if (stopped_) return;
  followSeen.reset();
  auto field = checker->field;
  if (!field) return hideEverything();
  bool document = isDocument(*field);
  std::u16string text;
  // A document goes on with empty text when its own cannot be read, because its other pages may
  // still have badges to show. Any other field is hidden.
  if (auto read = field->text()) {
    text = std::move(*read);
  } else if (!document) {
    return hideEverything();
  }
  if (!FocusedField::frameOf(field->element)) return hideEverything();
  if (blank(text) && (!document || checker->otherPages.empty())) return hideEverything();

  auto items = checker->badgeSuggestions(std::nullopt);
  std::string state = status(items);
  std::int64_t t = tier();
  // Rendered before the choice to show or hide, so a badge hidden now already holds the new state
  // when it is shown again.
  if (badge) badge->render(badgeProps(state, t, items));

  if (badge) {
    bool tooLittle = false;
    if (document) {
      auto box = checker->badgeBoxFrame(std::nullopt);
      auto view = checker->fields->viewport(*field);
      // Both rectangles are still in screen coordinates from the top. If only the upper 20 of a
      // page reach into the view, the common height is under 30 and the badge hides. When either
      // frame is missing, the badge is not hidden on this ground.
      if (box && view) {
        auto common = intersection(*box, *view);
        tooLittle = !common || common->height() < 30;
      }
    }
    if (tooLittle) {
      badge->hide();
      // Notes that this badge was hidden for want of room and not for want of text.
      scrollHidden.insert(badge.get());
    } else if (checker->badgeHasText()) {
      badge->show();
      // refresh() runs again and again for one field, so the event is sent once for each stretch
      // on the same element. Going to another field whose badge shows and coming back counts anew.
      if (!badgeShownFor || !(*badgeShownFor == field->element)) {
        badgeShownFor = field->element;
        checker->track("badge_shown", {{"badge", "full"}, {"state", state == "unavailable" ? "off" : state}});
      }
    } else {
      badge->hide();
    }
  }

  if (document) {
    auto page = checker->fields->pageElement(*field);
    auto frame = FocusedField::frameOf(page ? *page : field->element);
    // Kept in converted coordinates, as pageFrames is; a field that is no document clears both
    // frames.
    focusedPage = frame ? std::optional<CGRect>(cocoa(*frame)) : std::nullopt;
    auto box = checker->badgeBoxFrame(std::nullopt);
    focusedBox = box ? std::optional<CGRect>(cocoa(*box)) : std::nullopt;
  } else {
    focusedPage.reset();
    focusedBox.reset();
  }

  updatePageBadges(t);
  drawUnderlines(t == 1 ? checker->suggestions : std::vector<Suggestion>{}, text);

  // Boxes that share an id count as one underlined suggestion.
  std::set<std::string> underlined;
  for (const auto& b : wordBoxes) underlined.insert(b.id);
  std::string line = "[every-app] " + field->bundleID + " tier " + pf::formatInt(t) + ", " + state + ", " +
                     pf::formatInt(static_cast<std::int64_t>(checker->suggestions.size())) +
                     " suggestions, " + pf::formatInt(static_cast<std::int64_t>(underlined.size())) +
                     " underlined";
  if (!checker->badgeGroups.empty() || !checker->focusedParts.empty()) {
    line += ", this badge " + pf::formatInt(static_cast<std::int64_t>(items.size())) + ", other badges ";
    for (std::size_t g = 0; g < checker->badgeGroups.size(); ++g) {
      if (g) line += "/";
      line += pf::formatInt(
          static_cast<std::int64_t>(checker->badgeSuggestions(static_cast<std::int64_t>(g)).size()));
    }
  }
  // Logged only when it differs from the last line, since many refreshes change nothing.
  if (line != lastUnderlineLine) {
    lastUnderlineLine = line;
    say(line);
  }

  caretCard(*field, text);
  startTimer();
}

void OverlayController::caretCard(FocusedField& field, const std::u16string& text) {
  auto sel = field.selection();
  // The first selection read counts as a move, and an unreadable one never does. Both old values
  // are replaced before any early return, so the next call compares with this one.
  bool caretMoved = sel && (!lastCaret || *lastCaret != *sel);
  bool textChanged = text != lastText;
  lastText = text;
  lastCaret = sel;

  std::optional<Suggestion> caret;
  if (positions() && sel && sel->length == 0) {
    for (const auto& s : checker->suggestions) {
      // Both ends count as inside: a suggestion at 10 with length 4 takes carets from 10 to 14.
      // Where two suggestions touch, the first in the list wins.
      if (s.range.location <= sel->location && sel->location <= s.range.location + s.range.length) {
        caret = s;
        break;
      }
    }
  }
  // Typing inside a suggestion silences its card. The id is remembered, so later refreshes with
  // unchanged text stay quiet too, until the caret leaves or reaches another suggestion. The three
  // steps must keep this order: remember, forget what no longer applies, then silence.
  if (caret && textChanged) cardClosedFor = caret->id;
  if (cardClosedFor && (!caret || *cardClosedFor != caret->id)) cardClosedFor.reset();
  if (caret && cardClosedFor == caret->id) caret.reset();

  bool card = popupView == "card";
  if (!caret) {
    if (card) {
      // A card opened by the pointer does not depend on the caret, so it stays as long as its
      // suggestion still exists.
      bool keep = cardByHover && popupFor && checker->suggestion(*popupFor).has_value();
      if (!keep) closePopup();
    } else if (popupView == "list") {
      if (popup) {
        // An open list is filled again from its own badge, then placed again because its size may
        // have changed with its contents.
        popup->render(
            {{"view", "list"}, {"suggestions", suggestionState(checker->badgeSuggestions(listPage))}});
        if (popup->place) popup->panel->setFrame(CGRect{popup->place(popup->size), popup->size}, true);
      }
    }
    return;
  }
  bool cardOfCaret = card && popupFor == caret->id;
  // A card for this suggestion that came from the pointer is opened again for the caret; one that
  // did not is left as it is.
  if (cardOfCaret) {
    if (cardByHover) openCard(*caret, false);
    return;
  }
  if (caretMoved) {
    openCard(*caret, false);
    return;
  }
  // The caret has not moved, so nothing new opens, and a card closed by hand does not spring back
  // at the next refresh. An earlier card for another suggestion goes, unless the pointer opened
  // it.
  if (card && !cardByHover) closePopup();
}

void OverlayController::updatePageBadges(std::int64_t tier) {
  auto groups = static_cast<std::int64_t>(checker->badgeGroups.size());
  std::weak_ptr<OverlayController> weak = weak_from_this();
  // Panels are added as groups appear and kept when groups go, to be hidden below and used again.
  // If one cannot be made the loop ends, and the next refresh tries again.
  while (static_cast<std::int64_t>(pageBadges.size()) < groups) {
    auto files = ExtensionRuntime::files();
    if (!files) break;
    auto panel = OverlayPanel::make(files, panelBoot);
    if (!panel) break;
    // Panel n serves group n for as long as it lives. The callbacks hold the number and not the
    // group, whose contents readPages() replaces.
    auto n = static_cast<std::int64_t>(pageBadges.size());
    panel->place = [weak, n](CGSize size) {
      auto me = weak.lock();
      return me ? me->badgePlace(me->checker->badgeFrame(n), size) : CGPoint{0, 0};
    };
    panel->onAction = [weak, n](const std::string& action, const std::optional<std::string>&) {
      if (auto me = weak.lock()) me->badgeClick(n, action);
    };
    pageBadges.push_back(std::move(panel));
  }
  auto pages = static_cast<std::int64_t>(checker->otherPages.size());
  for (std::size_t idx = 0; idx < pageBadges.size(); ++idx) {
    auto i = static_cast<std::int64_t>(idx);
    auto& panel = *pageBadges[idx];
    // The count is tested first, since a kept panel may have a number past the end of badgeGroups.
    bool hidden = i >= groups || checker->badgeGroups[idx].empty();
    if (!hidden) {
      auto p = checker->badgeGroups[idx].front();
      hidden = p < 0 || p >= pages || !checker->fields->visibleBadgeFrame(*checker->otherPages[p].field);
    }
    if (hidden) {
      panel.hide();
      // Forgetting the state makes the panel render afresh when it is next shown.
      if (idx < pageBadgeStates.size()) pageBadgeStates[idx].clear();
      if (idx < pageFrames.size()) pageFrames[idx].reset();
      continue;
    }
    auto items = checker->badgeSuggestions(i);
    if (pageFrames.size() <= idx) pageFrames.resize(idx + 1);
    auto box = checker->badgeBoxFrame(i);
    pageFrames[idx] = box ? std::optional<CGRect>(cocoa(*box)) : std::nullopt;
    std::string state = pageStatus(i, items);
    // Two suggestions a and b at tier 1 make "issues|1|a,b". The panel renders only when this key
    // changes, while showing it happens on each pass.
    std::string key = state + "|" + pf::formatInt(tier) + "|";
    for (std::size_t k = 0; k < items.size(); ++k) key += (k ? "," : "") + items[k].id;
    if (pageBadgeStates.size() <= idx) pageBadgeStates.resize(idx + 1);
    if (pageBadgeStates[idx] != key) {
      pageBadgeStates[idx] = key;
      panel.render(badgeProps(state, tier, items));
    }
    panel.show();
  }
  // A list belonging to a group that no longer exists is closed; the focused badge's list has no
  // number and is left alone.
  if (listPage && popupView == "list" && *listPage >= groups) closePopup();
}

void OverlayController::badgeClick(std::optional<std::int64_t> group, const std::string& action) {
  if (action != "badge") return;
  // A second click on the same badge closes its list, and a click on another badge goes on to open
  // that one's. Two absent groups compare equal, so the focused badge behaves the same way.
  // Closing is not tracked as an opening.
  if (popupView == "list" && listPage == group) {
    closePopup();
    return;
  }
  trackListOpened(static_cast<std::int64_t>(checker->badgeSuggestions(group).size()));
  openList(group);
}

void OverlayController::hideAll() {
  followSeen.reset();
  scrollHidden.clear();
  focusedPage.reset();
  focusedBox.reset();
  pageFrames.clear();
  if (badge) badge->hide();
  for (auto& p : pageBadges) p->hide();
  // Without this a panel hidden here would match its old key at the next refresh and not be
  // rendered.
  pageBadgeStates.clear();
  closePopup();
  underlineWindow->orderOut();
  showMarksAfterScroll(false);
  wordBoxes.clear();
}

void OverlayController::startTimer() {
  // refresh() calls this every time, and a timer that is already running must not be joined by a
  // second.
  if (timer) return;
  std::weak_ptr<OverlayController> weak = weak_from_this();
  timer = pf::clock().scheduledTimer(0.5, true, [weak] {
    if (auto me = weak.lock()) me->follow();
  });
}

void OverlayController::stop() {
  // The destructor calls this again after the owner has, and that second call must do nothing.
  if (stopped_) return;
  if (timer) timer->invalidate();
  timer.reset();
  endScroll();
  for (const auto& token : mouseMonitors) ak::EventMonitor::removeMonitor(token);
  mouseMonitors.clear();
  hideAll();
  // From here on refresh() returns at once, so a late update from the checker cannot bring the
  // windows or the timer back.
  stopped_ = true;
}

}  // namespace tessaly
