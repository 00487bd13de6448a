// The selection state the quick-actions page decides its offers from, sent only when it
// changed, and the geometry all of quick actions shares: anchor and caret rectangles, the
// three coordinate spaces, and the per-line rectangles the page asks for.
#include <algorithm>
#include <functional>

#include "every-app/ChatApps.h"
#include "platform/appkit/RunningApplication.h"
#include "platform/appkit/Workspace.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Text.h"
#include "quick-actions/QuickActionsController.h"

namespace tessaly {

namespace ak = platform::appkit;
namespace pf = platform::foundation;

namespace {

// The page never gets more line rectangles than this, and no more lines are visited.
constexpr std::size_t kMaxRects = 200;

// White space and line ends, as trimmed at both ends of a field's text.
bool isWhite(char16_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Height of the first screen's frame, 0 without screens: the flip between Accessibility and
// window-system coordinates.
double firstScreenHeight() {
  auto screens = ak::Screen::screens();
  return screens.empty() ? 0 : screens.front().frame.height();
}

// Whether a rectangle lies (at least partly) on a screen. A caret box is 0 wide, so a box
// without area counts when it touches the screen's inside.
bool meets(CGRect box, CGRect screen) {
  double x0 = std::max(box.minX(), screen.minX()), x1 = std::min(box.maxX(), screen.maxX());
  double y0 = std::max(box.minY(), screen.minY()), y1 = std::min(box.maxY(), screen.maxY());
  if (x0 > x1 || y0 > y1) return false;
  if (box.width() > 0 && box.height() > 0) return x0 < x1 && y0 < y1;
  return true;
}

}  // namespace

bool isBlankText(const std::u16string& text) { return std::all_of(text.begin(), text.end(), isWhite); }

bool isOneLineRole(const std::string& role) {
  return role == "AXTextField" || role == "AXComboBox" || role == "AXSearchField";
}

std::optional<std::u16string> readableText(FocusedField& field) {
  if (auto text = field.text()) return text;
  if (field.selection()) return std::u16string();
  return std::nullopt;
}

std::string QuickActionsController::appName(const FocusedField& field) {
  if (auto app = ak::NSRunningApplication::withProcessIdentifier(field.pid)) {
    auto name = app->localizedName();
    if (!name.empty()) return name;
  }
  return field.bundleID;
}

std::optional<ak::Screen> QuickActionsController::screenOf(CGRect cocoaRect) {
  auto screens = ak::Screen::screens();
  for (const auto& screen : screens)
    if (meets(cocoaRect, screen.frame)) return screen;
  // The main screen is the first one here; without screens there is nowhere to go and the
  // panel stays where it is.
  if (screens.empty()) return std::nullopt;
  return screens.front();
}

void QuickActionsController::moveToScreenOf(CGRect box) {
  auto screen = screenOf(cocoa(box));
  if (screen && panel->frame() != screen->frame) panel->setFrame(screen->frame, false);
}

void QuickActionsController::fieldChanged(const std::shared_ptr<FocusedField>& field) {
  // A drag selection is described after the mouse-up rescan.
  if (!loaded || mouseHeld) return;
  if (!field) {
    // A card that has the keyboard takes the focus from the field; the pill and the card stay
    // while the field's application is still the frontmost one, or while the card's own window
    // is what the window system now counts as frontmost (a window manager that sees the
    // keyboard go to a window it does not manage may stop naming any active window).
    auto front = ak::NSWorkspace::shared().frontmostApplication();
    bool cardFront = front && sentField &&
                     (front->processIdentifier() == sentField->pid ||
                      front->processIdentifier() == pf::ProcessInfo::processInfo().processIdentifier());
    if (focusCard && sentField && cardFront) {
      if (lastSent != "kept")
        say("[quick-actions] " + pf::escapeControl(sentField->bundleID) +
            " let go of its field while a card had the keyboard: card kept");
      lastSent = "kept";
      return;
    }
    send(std::nullopt, "none");
    return;
  }
  if (engine->currentTier == FieldTier::none) {
    send(std::nullopt, "none");
    return;
  }
  auto text = field->text();
  if (!text) {
    if (!field->selection()) {
      send(std::nullopt, "none");
      return;
    }
    text = std::u16string();
  }
  auto selection = field->selection();
  if (!selection) {
    send(std::nullopt, "none");
    return;
  }
  // The blank offer may come again once the field it was made for held text.
  if (blankOffered && *blankOffered == field->element && !isBlankText(*text)) blankOffered.reset();

  auto length = static_cast<std::int64_t>(text->size());
  std::int64_t start = std::clamp<std::int64_t>(selection->location, 0, length);
  std::int64_t end = std::max(start, std::min(selection->location + selection->length, length));
  std::string app = appName(*field);

  // The element is part of it: two fields of one application can hold the same text and
  // selection, and the page must still learn that the focus moved from one to the other.
  std::string signature = field->bundleID + "|" + pf::formatInt(start) + "|" + pf::formatInt(end) + "|" +
                          pf::formatInt(static_cast<std::int64_t>(std::hash<std::u16string>()(*text))) + "|" +
                          pf::formatInt(static_cast<std::int64_t>(checker->suggestions.size())) + "|" +
                          pf::formatInt(static_cast<std::int64_t>(field->element.hash()));
  if (signature == lastSent) {
    // The engine makes a new field object each time it accepts the focused element again. The
    // page's description still holds, but what the page asks for next must reach the object the
    // engine now holds, or a write or a flash would take the same field for another one.
    if (sentField && sentField != field && sentField->element == field->element) sentField = field;
    return;
  }

  Object state{
      {"app", app}, {"text", pf::fromUTF16(*text)}, {"start", start}, {"end", end}, {"rect", Value()}};
  std::optional<CGRect> frame;
  if (end > start) frame = FocusedField::frameOf(field->element);
  if (!frame) {
    sentField = field;
    send(state, signature);
    return;
  }
  auto anchor = anchorRect(*field, start, end, *frame);
  // Nothing measurable: the page keeps what it has until the next change.
  if (!anchor) return;
  // While a card has the keyboard the panel never moves.
  if (!focusCard) moveToScreenOf(*anchor);

  Array issues;
  if (checker->field == field) {
    for (const auto& s : checker->suggestions) {
      auto p = s.range.location, n = s.range.length;
      if (p < start || p + n > end) continue;
      issues.push_back(Object{{"start", p},
                              {"end", p + n},
                              {"original", pf::fromUTF16(s.original)},
                              {"replacement", pf::fromUTF16(s.replacement)},
                              {"id", s.id},
                              {"telemetry", checker->cardProps(s.id)}});
    }
  }
  state["rect"] = page(*anchor);
  state["bounds"] = page(*frame);
  state["singleLine"] = isOneLineRole(field->role);
  state["issues"] = issues;
  state["aiChat"] = EVERY_APP_AI_CHAT().count(field->bundleID) > 0;
  sentField = field;
  // Where the pill was placed from: a window that moves later takes the pill along.
  followedFrame = frame;
  send(state, signature);
}

void QuickActionsController::send(const std::optional<Object>& state, const std::string& signature) {
  if (signature == lastSent) return;
  lastSent = signature;
  native("selection", state ? Value(*state) : Value());
}

std::optional<CGRect> QuickActionsController::anchorRect(FocusedField& field, std::int64_t start,
                                                         std::int64_t end, CGRect frame) {
  if (engine->currentTier == FieldTier::positions) {
    // A selection over several lines is anchored on its last line.
    std::int64_t from = start;
    if (auto line = field.lineRange(end - 1); line && line->location > start) from = line->location;
    if (auto r = field.bounds(CFRange{from, end - from}); r && (r->width() > 0 || r->height() > 0)) return r;
    if (auto r = field.bounds(CFRange{end - 1, 1}); r && r->height() > 0) return r;
  }
  // Where the user just let go of the mouse, when that lies on the field.
  if (lastMouseUp && pf::clock().now() - lastMouseUp->at < 2) {
    CGPoint p{lastMouseUp->point.x, firstScreenHeight() - lastMouseUp->point.y};
    CGRect candidate = pf::CGRectMake(p.x - 1, p.y - 9, 2, 18);
    if (frame.insetBy(-4, -4).contains(CGPoint{candidate.midX(), candidate.midY()})) return candidate;
  }
  // A caret-sized mark near the field's bottom left (its top in fields lower than 26 points).
  return pf::CGRectMake(frame.minX() + 8, std::max(frame.minY(), frame.maxY() - 26), 2, 18);
}

CGRect QuickActionsController::caretRect(FocusedField& field, std::int64_t at, const std::u16string& text,
                                         CGRect frame) {
  double x = frame.minX() + 8, y = frame.minY() + 6, height = 18;
  if (engine->currentTier == FieldTier::positions) {
    auto length = static_cast<std::int64_t>(text.size());
    std::optional<CGRect> r = field.bounds(CFRange{at, 0});
    if (r && r->height() > 0 && frame.insetBy(-4, -4).contains(CGPoint{r->minX(), r->minY()})) {
      x = r->minX();
      y = r->minY();
      height = r->height();
    } else if (at < length && (r = field.bounds(CFRange{at, 1})) && r->height() > 0) {
      x = r->minX();
      y = r->minY();
      height = r->height();
    } else if (at >= 1 && (r = field.bounds(CFRange{at - 1, 1})) && r->height() > 0) {
      bool lineFeed = at - 1 < length && text[static_cast<std::size_t>(at - 1)] == u'\n';
      // After a line feed the caret stands at the start of the next line.
      x = lineFeed ? frame.minX() + 8 : r->maxX();
      y = lineFeed ? r->maxY() : r->minY();
      height = r->height();
    }
  }
  return pf::CGRectMake(x, y, 0, height);
}

CGRect QuickActionsController::cocoa(CGRect rect) {
  return CGRect{{rect.origin.x, firstScreenHeight() - rect.maxY()}, rect.size};
}

QuickActionsController::Object QuickActionsController::page(CGRect rect) const {
  CGRect panelFrame = panel->frame();
  CGRect c = cocoa(rect);
  return Object{{"left", c.minX() - panelFrame.minX()},
                {"top", panelFrame.maxY() - c.maxY()},
                {"width", rect.width()},
                {"height", rect.height()}};
}

QuickActionsController::Array QuickActionsController::rects(std::int64_t start, std::int64_t end) {
  Array out;
  if (engine->currentTier != FieldTier::positions || !sentField || start >= end) return out;
  FocusedField& field = *sentField;
  std::vector<CGRect> boxes;
  // Lines are counted as they are visited, not as they give a box: each visit costs blocking
  // requests to the other application, and a long text of empty boxes must not stall.
  std::size_t visited = 0;
  for (std::int64_t pos = start;;) {
    auto line = field.lineRange(pos);
    if (!line) break;
    std::int64_t lineEnd = line->location + line->length;
    if (pos >= lineEnd) break;
    std::int64_t pieceEnd = std::min(lineEnd, end);
    if (auto r = field.bounds(CFRange{pos, pieceEnd - pos}); r && r->width() > 0) boxes.push_back(*r);
    if (lineEnd >= end || ++visited >= kMaxRects) break;
    pos = pieceEnd;
  }
  if (boxes.empty())
    if (auto r = field.bounds(CFRange{start, end - start})) boxes.push_back(*r);
  for (const auto& box : boxes) out.push_back(page(box));
  return out;
}

}  // namespace tessaly
