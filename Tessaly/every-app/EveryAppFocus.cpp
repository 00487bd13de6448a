// Focus acceptance: turning whatever has the keyboard focus in the followed application into a
// FocusedField, or into nothing, with a probe line for every refusal and every substitution.
#include <cmath>
#include <deque>

#include "every-app/EveryAppEngine.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Text.h"

namespace tessaly {

using namespace platform::ax;
using platform::foundation::clock;
using platform::foundation::formatInt;
using platform::foundation::fromUTF16;

namespace {

constexpr int kSiblingLimit = 40;
constexpr int kAncestorLimit = 40;
constexpr int kMenuLevels = 4;
constexpr double kInsideSearchTime = 0.15;
constexpr int kInsideLevels = 4;
constexpr int kInsideElements = 80;
constexpr double kMinScrollAreaSide = 20;
constexpr int kClimbLimit = 12;
constexpr double kChildRolesTime = 0.1;

std::string roleOf(const AXUIElement& element, std::string_view attribute = "AXRole") {
  auto s = axString(element, attribute);
  return s ? fromUTF16(*s) : std::string();
}

bool boolean(const AXUIElement& element, std::string_view attribute) {
  auto r = AXUIElementCopyAttributeValue(element, attribute);
  return r.succeeded() && r.value && r.value->boolean().value_or(false);
}

bool settable(const AXUIElement& element, std::string_view attribute) {
  auto s = AXUIElementIsAttributeSettable(element, attribute);
  return s.error == kAXErrorSuccess && s.settable;
}

bool isTextRole(const std::string& role) { return role == "AXTextArea" || role == "AXTextField"; }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (auto& n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

}  // namespace

void EveryAppEngine::reject() {
  bool had = field != nullptr;
  field.reset();
  if (had) notify(nullptr);
}

void EveryAppEngine::accept(const AXUIElement& element) {
  field = std::make_shared<FocusedField>(element, *appElement, appPid, bundleID);
  notify(field);
  fieldChanged();
}

void EveryAppEngine::refreshFocus() {
  if (!appElement) return;
  auto app = *appElement;
  lastFocused = focusedElement(app);
  if (!lastFocused) return reject();
  auto element = *lastFocused;
  auto role = roleOf(element);
  auto subrole = roleOf(element, "AXSubrole");
  const std::string id = bundleID;

  auto password = [&] {
    writeProbe(id + " password field: skipped");
    reject();
  };
  if (subrole == "AXSecureTextField" || role == "AXSecureTextField") return password();
  if (id == "com.microsoft.Word" && role == "AXScrollArea") {
    writeProbe(id + " document scroll area: skipped");
    return reject();
  }
  if (id == "com.tinyspeck.slackmacgap" && role == "AXTextField") {
    writeProbe(id + " one-line field in Slack: skipped");
    return reject();
  }
  if (auto reason = unwantedField(element, role, subrole)) {
    writeProbe(id + " " + *reason + ": skipped");
    return reject();
  }
  if (isTextField(element, role)) return accept(element);
  // Electron applications show their text in web content; the searches below only find
  // containers there.
  if (!electronApp) {
    // What a search finds in place of the focused element may be a password field too.
    if (auto inner = focusedTextInside(element)) {
      if (axSecure(*inner)) return password();
      writeProbe(id + " text area inside the focused " + role + "/" + (subrole.empty() ? "-" : subrole));
      return accept(*inner);
    }
    if (role == "AXScrollArea")
      if (auto under = textUnder(element, app)) {
        if (axSecure(*under)) return password();
        writeProbe(id + " text area under the focused scroll area");
        return accept(*under);
      }
  }
  if (auto root = editableWebRoot(element)) {
    if (axSecure(*root)) return password();
    return accept(*root);
  }

  if (probe) {
    std::string line =
        id + " focus is no text field | role " + role + "/" + (subrole.empty() ? "-" : subrole);
    line += std::string(" | value settable ") + (settable(element, "AXValue") ? "true" : "false");
    line += " | children " + formatInt(static_cast<std::int64_t>(axChildren(element).size())) + " ";
    if (!electronApp) line += childRoles(element, 2, clock().now() + kChildRolesTime);
    line += " | under its middle " + (electronApp ? std::string("-") : rolesUnder(element, app));
    line += " | attributes " + joined(AXUIElementCopyAttributeNames(element).names);
    line += " | parameterized " + joined(AXUIElementCopyParameterizedAttributeNames(element).names);
    writeProbe(line);
  }
  reject();
}

std::optional<std::string> EveryAppEngine::unwantedField(const AXUIElement& element, const std::string& role,
                                                         const std::string& subrole) {
  if (role == "AXSearchField" || subrole == "AXSearchField") return "search field";
  if (role != "AXTextField" && role != "AXComboBox") return std::nullopt;
  if (role == "AXComboBox") return "combo box";
  if (auto frame = FocusedField::frameOf(element); frame && frame->size.width > 0 && frame->size.width < 140)
    return "one-line field " + formatInt(static_cast<std::int64_t>(std::trunc(frame->size.width))) +
           " pt wide";
  auto parent = axElement(element, "AXParent");
  if (parent) {
    auto siblings = axChildren(*parent);
    if (siblings.size() <= static_cast<std::size_t>(kSiblingLimit))
      for (auto& s : siblings)
        if (roleOf(s) == "AXIncrementor") return "one-line field with a stepper";
  }
  auto current = parent;
  for (int level = 1; current && level <= kAncestorLimit; ++level) {
    auto r = roleOf(*current);
    if (level <= kMenuLevels) {
      if (r == "AXComboBox" || r == "AXPopUpButton" || r == "AXMenu" || r == "AXMenuBar" || r == "AXMenuItem")
        return "one-line field in a " + r;
      if (r == "AXRow" || r == "AXCell") return "one-line field in a list or table row";
    }
    if (r == "AXToolbar") return "one-line field in a toolbar";
    if (r == "AXSheet") return "one-line field in a sheet";
    if (r == "AXWindow") {
      auto sub = roleOf(*current, "AXSubrole");
      if (sub == "AXDialog" || sub == "AXSystemDialog") return "one-line field in a dialog";
      return std::nullopt;
    }
    current = axElement(*current, "AXParent");
  }
  return std::nullopt;
}

bool EveryAppEngine::isTextField(const AXUIElement& element, const std::string& role) {
  if (isTextRole(role) || role == "AXComboBox" || role == "AXSearchField") return true;
  if (boolean(element, "AXEditable")) return true;
  if (!axRange(element, "AXSelectedTextRange")) return false;
  if (settable(element, "AXValue")) return true;
  return settable(element, "AXSelectedText");
}

std::optional<AXUIElement> EveryAppEngine::focusedTextInside(const AXUIElement& element) {
  auto deadline = clock().now() + kInsideSearchTime;
  auto startRole = roleOf(element);
  bool startFlag = startRole == "AXLayoutArea" || startRole == "AXScrollArea";
  // Each queued element carries whether it lies under a layout: only there does an unfocused
  // editable text count as the one being written in.
  std::vector<std::pair<AXUIElement, bool>> level;
  for (auto& e : axInside(element)) level.emplace_back(e, startFlag);
  std::optional<AXUIElement> candidate;
  int examined = 0;
  for (int depth = 0; depth < kInsideLevels && !level.empty(); ++depth) {
    std::vector<std::pair<AXUIElement, bool>> next;
    for (auto& [e, underLayout] : level) {
      if (clock().now() > deadline || examined >= kInsideElements) return candidate;
      ++examined;
      auto r = roleOf(e);
      bool text = isTextRole(r) || boolean(e, "AXEditable");
      if (text) {
        if (boolean(e, "AXFocused")) return e;
        if (underLayout && !candidate) {
          auto selection = axRange(e, "AXSelectedTextRange");
          if (selection && selection->length >= 0 &&
              (settable(e, "AXValue") || settable(e, "AXSelectedText")))
            candidate = e;
        }
      }
      if (depth + 1 < kInsideLevels) {
        bool flag = underLayout || r == "AXLayoutArea";
        for (auto& c : axInside(e)) next.emplace_back(c, flag);
      }
    }
    level = std::move(next);
  }
  return candidate;
}

std::optional<AXUIElement> EveryAppEngine::textUnder(const AXUIElement& element, const AXUIElement& app) {
  auto frame = FocusedField::frameOf(element);
  if (!frame || !(frame->size.width > kMinScrollAreaSide) || !(frame->size.height > kMinScrollAreaSide))
    return std::nullopt;
  const std::pair<double, double> points[] = {{0.5, 0.5}, {0.5, 0.25}, {0.5, 0.75}, {0.3, 0.5}};
  for (auto [fx, fy] : points) {
    double x = frame->origin.x + frame->size.width * fx, y = frame->origin.y + frame->size.height * fy;
    auto hit = AXUIElementCopyElementAtPosition(app, static_cast<float>(x), static_cast<float>(y));
    if (hit.error != kAXErrorSuccess || !hit.element || CFEqual(*hit.element, element)) continue;
    auto current = *hit.element;
    for (int k = 0; k < kClimbLimit; ++k) {
      auto r = roleOf(current);
      if (isTextRole(r) || boolean(current, "AXEditable")) {
        if (axRange(current, "AXSelectedTextRange") && isInside(current, element)) return current;
      }
      if (r == "AXLayoutArea" && isInside(current, element))
        if (auto inner = focusedTextInside(current)) return inner;
      auto parent = axElement(current, "AXParent");
      if (!parent || CFEqual(*parent, element)) break;
      current = *parent;
    }
  }
  return std::nullopt;
}

bool EveryAppEngine::isInside(const AXUIElement& element, const AXUIElement& container) {
  auto current = axElement(element, "AXParent");
  for (int k = 0; current && k < kAncestorLimit; ++k) {
    if (CFEqual(*current, container)) return true;
    current = axElement(*current, "AXParent");
  }
  return false;
}

}  // namespace tessaly
