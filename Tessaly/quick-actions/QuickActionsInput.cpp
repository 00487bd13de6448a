// Input watching: the mouse and the keyboard across all applications. Every move runs the hit
// test, a click elsewhere or Escape tells the page "outside", a mouse-up or a scroll has the
// selection described again, and three moments lead to offers: a click into an empty field,
// Return followed by a pause in a multi-line field, and Command-V in an AI-chat application.
//
// The handlers only note flags and times and plan work; the other application's field is read
// in the planned steps.
#include "every-app/ChatApps.h"
#include "platform/foundation/Text.h"
#include "quick-actions/QuickActionsController.h"

namespace tessaly {

namespace ak = platform::appkit;
namespace pf = platform::foundation;

namespace {

constexpr std::uint16_t kReturn = 36;
constexpr std::uint16_t kKeypadEnter = 76;
constexpr std::uint16_t kEscape = 53;

constexpr double kRescanAfterMouseUp = 0.15;
constexpr double kRescanAfterScroll = 0.2;
constexpr double kClickAge = 1.0;
constexpr double kBlankDelay = 0.25;
constexpr double kNewLineCheck = 0.4;
constexpr double kNewLinePause = 2.6;
constexpr double kPasteCheck = 0.5;
// How often a shown pill or card looks where its field lies.
constexpr double kFollowEvery = 0.4;

constexpr std::uint64_t kChordFlags =
    ak::ModifierFlags::control | ak::ModifierFlags::option | ak::ModifierFlags::command;

}  // namespace

void QuickActionsController::watchInput() {
  using ak::EventMonitor;
  using ak::EventType;
  std::weak_ptr<QuickActionsController> weak = weak_from_this();
  auto keep = [this](std::optional<ak::MonitorToken> token) {
    if (token) monitors.push_back(*token);
  };
  keep(EventMonitor::addGlobalMonitorForEvents(
      ak::eventMask(EventType::leftMouseDown) | ak::eventMask(EventType::rightMouseDown),
      [weak](const ak::Event&) {
        if (auto self = weak.lock()) self->mouseDown();
      }));
  // Both buttons' ups: a button held down pauses offers and descriptions, so the up of any
  // button that was watched going down must end the pause.
  keep(EventMonitor::addGlobalMonitorForEvents(
      ak::eventMask(EventType::leftMouseUp) | ak::eventMask(EventType::rightMouseUp),
      [weak](const ak::Event& e) {
        if (auto self = weak.lock()) self->mouseUp(e);
      }));
  keep(
      EventMonitor::addGlobalMonitorForEvents(ak::eventMask(EventType::mouseMoved), [weak](const ak::Event&) {
        if (auto self = weak.lock()) self->hitTest();
      }));
  keep(EventMonitor::addLocalMonitorForEvents(ak::eventMask(EventType::mouseMoved),
                                              [weak](const ak::Event& e) -> std::optional<ak::Event> {
                                                if (auto self = weak.lock()) self->hitTest();
                                                return e;
                                              }));
  keep(EventMonitor::addGlobalMonitorForEvents(ak::eventMask(EventType::scrollWheel),
                                               [weak](const ak::Event&) {
                                                 if (auto self = weak.lock()) self->scrolled();
                                               }));
  keep(EventMonitor::addGlobalMonitorForEvents(ak::eventMask(EventType::keyDown), [weak](const ak::Event& e) {
    if (auto self = weak.lock()) self->keyDown(e);
  }));
}

void QuickActionsController::mouseDown() {
  mouseHeld = true;
  if (shown) native("outside");
}

void QuickActionsController::mouseUp(const ak::Event& event) {
  mouseHeld = false;
  if (event.type == ak::EventType::rightMouseUp) {
    // No click into a field and no anchor for a selection, but what the hold kept back is
    // described now.
    scheduleRescan(kRescanAfterMouseUp);
    return;
  }
  TimePoint now = pf::clock().now();
  lastMouseUp = MouseUp{ak::Event::mouseLocation(), now};
  // The second mouse-up of a double click is no new click into a field.
  if (event.clickCount <= 1) lastClick = now;
  if (enterWork) enterWork->cancel();
  scheduleRescan(kRescanAfterMouseUp);
}

void QuickActionsController::scrolled() {
  if (shown && !focusCard) scheduleRescan(kRescanAfterScroll);
}

void QuickActionsController::keyDown(const ak::Event& event) {
  if (enterWork) enterWork->cancel();
  // Escape says so: the page closes its card for it even with the pointer resting on the card,
  // where a click would be one on the card.
  if (event.keyCode == kEscape && shown && !panel->isKeyWindow()) native("outside", Value("escape"));
  std::uint64_t chord = event.modifierFlags & kChordFlags;
  if (event.keyCode == kReturn || event.keyCode == kKeypadEnter) {
    if (chord == 0) armNewLine();
  }
  if (chord == ak::ModifierFlags::command) {
    if (asciiLowercased(event.charactersIgnoringModifiers) == "v") armPaste();
  }
}

void QuickActionsController::followField() {
  if (followWork) followWork->cancel();
  followWork.reset();
  if (!shown) return;
  std::weak_ptr<QuickActionsController> weak = weak_from_this();
  followWork = pf::mainAsyncAfter(kFollowEvery, [weak] {
    auto self = weak.lock();
    if (!self || !self->shown) return;
    // A drag holds the mouse and is described at its mouse-up.
    if (!self->mouseHeld && self->sentField) {
      // Compared with the frame the page was last told of, not with the last look: a move
      // between the description and the first look counts too.
      auto frame = FocusedField::frameOf(self->sentField->element);
      if (frame && self->followedFrame && *frame != *self->followedFrame) self->scheduleRescan(0);
      if (frame) self->followedFrame = frame;
    }
    self->followField();
  });
}

void QuickActionsController::scheduleRescan(double delay) {
  if (rescan) rescan->cancel();
  std::weak_ptr<QuickActionsController> weak = weak_from_this();
  rescan = pf::mainAsyncAfter(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Described again even when nothing changed: the page may have moved on meanwhile.
    self->lastSent.clear();
    self->fieldChanged(self->engine->field);
    self->clickedField();
  });
}

void QuickActionsController::clickedField() {
  if (!lastClick || pf::clock().now() - *lastClick >= kClickAge) return;
  auto field = engine->field;
  if (!field) return;
  auto text = readableText(*field);
  if (!text || !isBlankText(*text)) return;
  // One blank offer per field until it holds text again.
  if (blankOffered && *blankOffered == field->element) return;
  blankOffered = field->element;
  lastClick.reset();
  std::weak_ptr<QuickActionsController> weak = weak_from_this();
  pf::mainAsyncAfter(kBlankDelay, [weak] {
    if (auto self = weak.lock()) self->offerBlank("empty");
  });
}

void QuickActionsController::offerBlank(const std::string& origin) {
  if (!loaded || shown || mouseHeld) return;
  auto field = engine->field;
  if (!field || engine->currentTier == FieldTier::none) return;
  auto text = readableText(*field);
  if (!text) return;
  auto selection = field->selection();
  if (!selection || selection->length != 0) return;
  auto frame = FocusedField::frameOf(field->element);
  if (!frame) return;
  bool chat = NATIVE_CHAT_APPS().count(field->bundleID) > 0;
  // One-line fields get blank offers only in chat applications.
  if (isOneLineRole(field->role) && !chat) return;
  std::int64_t caret = std::min<std::int64_t>(selection->location, static_cast<std::int64_t>(text->size()));
  CGRect box = caretRect(*field, caret, *text, *frame);
  moveToScreenOf(box);
  sentField = field;

  std::string title;
  if (auto window = axElement(field->app, "AXFocusedWindow"))
    if (auto t = axString(*window, "AXTitle")) title = pf::fromUTF16(*t);
  native("blank", Object{{"app", appName(*field)},
                         {"page", title},
                         {"origin", origin},
                         {"text", pf::fromUTF16(*text)},
                         {"start", caret},
                         {"rect", page(box)},
                         {"bounds", page(*frame)},
                         {"chat", chat}});
}

void QuickActionsController::armNewLine() {
  std::weak_ptr<QuickActionsController> weak = weak_from_this();
  enterWork = pf::mainAsyncAfter(kNewLineCheck, [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto field = self->engine->field;
    if (!field) return;
    if (isOneLineRole(field->role) || NATIVE_CHAT_APPS().count(field->bundleID)) return;
    auto text = readableText(*field);
    if (!text) return;
    auto selection = field->selection();
    if (!selection || selection->length != 0) return;
    std::int64_t caret = selection->location;
    self->enterWork = platform::foundation::mainAsyncAfter(kNewLinePause, [weak, field, text = *text, caret] {
      if (auto self = weak.lock()) self->confirmNewLine(field, text, caret);
    });
  });
}

void QuickActionsController::confirmNewLine(const std::shared_ptr<FocusedField>& field,
                                            const std::u16string& text, std::int64_t caret) {
  // The user paused on the new line: same field, same text, caret where it was.
  if (engine->field != field) return;
  auto now = readableText(*field);
  if (!now || *now != text) return;
  auto selection = field->selection();
  if (!selection || selection->length != 0 || selection->location != caret) return;
  offerBlank("new_line");
}

void QuickActionsController::armPaste() {
  if (pasteWork) pasteWork->cancel();
  auto field = engine->field;
  if (!field || !EVERY_APP_AI_CHAT().count(field->bundleID)) return;
  auto before = readableText(*field);
  if (!before) return;
  std::weak_ptr<QuickActionsController> weak = weak_from_this();
  pasteWork = pf::mainAsyncAfter(kPasteCheck, [weak, pid = field->pid, before = *before] {
    if (auto self = weak.lock()) self->offerPaste(pid, before);
  });
}

void QuickActionsController::offerPaste(std::int32_t pid, const std::u16string& before) {
  if (!loaded || mouseHeld) return;
  auto field = engine->field;
  if (!field || field->pid != pid) {
    say("[quick-actions] paste: focus left the app");
    return;
  }
  std::optional<std::u16string> now;
  if (engine->currentTier != FieldTier::none) now = readableText(*field);
  if (!now) {
    say("[quick-actions] paste: field unreadable");
    return;
  }
  if (*now == before) {
    say("[quick-actions] paste: text unchanged after 0.5 s");
    return;
  }
  auto selection = field->selection();
  std::optional<CGRect> frame;
  if (selection && selection->length == 0) frame = FocusedField::frameOf(field->element);
  if (!frame) {
    say("[quick-actions] paste: no caret or frame");
    return;
  }
  auto stretch = changedStretch(before, *now);
  if (stretch.start >= stretch.end || selection->location != stretch.end) {
    say("[quick-actions] paste: caret not after the pasted text");
    return;
  }
  auto box = anchorRect(*field, stretch.start, stretch.end, *frame);
  if (!box) return;
  if (!focusCard) moveToScreenOf(*box);
  sentField = field;
  say("[quick-actions] pasted " + pf::formatInt(stretch.end - stretch.start) + " chars in " +
      pf::escapeControl(field->bundleID));
  native("paste", Object{{"app", appName(*field)},
                         {"text", pf::fromUTF16(*now)},
                         {"start", stretch.start},
                         {"end", stretch.end},
                         {"rect", page(*box)},
                         {"bounds", page(*frame)},
                         {"singleLine", isOneLineRole(field->role)}});
}

}  // namespace tessaly
