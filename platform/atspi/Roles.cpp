/*
 * Translates the numeric roles of the accessibility bus into role and subrole names through one
 * switch, without calls or state. Most roles map by number alone; text, entry and terminal also
 * depend on the states passed in, and a menu on its parent's role. The two predicates at the end
 * repeat groups of the switch's cases, so a change to those cases has to be made in both places.
 */
#include "platform/atspi/Roles.h"

namespace platform::atspi {

MappedRole mapRole(std::uint32_t role, States states, std::uint32_t parentRole) {
  switch (role) {
    case kRoleApplication:
      return {"AXApplication", ""};
    case kRoleFrame:
    case kRoleWindow:
      return {"AXWindow", "AXStandardWindow"};
    case kRoleDialog:
    case kRoleAlert:
      return {"AXWindow", "AXDialog"};
    case kRolePasswordText:
      return {"AXTextField", "AXSecureTextField"};
    case kRoleText:
    case kRoleEntry:
    case kRoleTerminal:
      // A browser's text area is an entry that says it has many lines.
      if (states.has(kStateMultiLine) && !states.has(kStateSingleLine)) return {"AXTextArea", ""};
      // Reached with both line states set, with single line alone, or with neither. An entry is a
      // field in all three; text or a terminal needs the single-line state.
      if (role == kRoleEntry || states.has(kStateSingleLine)) return {"AXTextField", ""};
      // Text that is neither editable nor marked with a line state is plain output. Editable text
      // without a line state falls through to the text area below, as does a terminal.
      if (role == kRoleText && !states.has(kStateMultiLine) && !states.has(kStateEditable))
        return {"AXStaticText", ""};
      return {"AXTextArea", ""};
    case kRoleDocumentWeb:
    case kRoleDocumentFrame:
      return {"AXWebArea", ""};
    case kRoleDocumentText:
      return {"AXTextArea", ""};
    case kRoleLabel:
    case kRoleStatic:
      return {"AXStaticText", ""};
    case kRoleHeading:
      return {"AXHeading", ""};
    case kRoleLink:
      return {"AXLink", ""};
    case kRolePanel:
    case kRoleFiller:
    case kRoleSection:
    case kRoleParagraph:
      return {"AXGroup", ""};
    case kRoleScrollPane:
      return {"AXScrollArea", ""};
    case kRoleScrollBar:
      return {"AXScrollBar", ""};
    case kRolePushButton:
    case kRoleToggleButton:
      return {"AXButton", ""};
    case kRoleCheckBox:
      return {"AXCheckBox", ""};
    case kRoleRadioButton:
      return {"AXRadioButton", ""};
    case kRoleComboBox:
      return {"AXComboBox", ""};
    case kRoleMenuBar:
      return {"AXMenuBar", ""};
    case kRoleMenu:
      if (parentRole == kRoleMenuBar) return {"AXMenuBarItem", ""};
      return {"AXMenu", ""};
    case kRolePopupMenu:
      return {"AXMenu", ""};
    case kRoleMenuItem:
      return {"AXMenuItem", ""};
    case kRoleToolBar:
      return {"AXToolbar", ""};
    case kRolePageTabList:
      return {"AXTabGroup", ""};
    case kRoleTable:
      return {"AXTable", ""};
    case kRoleTableRow:
      return {"AXRow", ""};
    case kRoleTableCell:
      return {"AXCell", ""};
    case kRoleList:
      return {"AXList", ""};
    case kRoleListItem:
      return {"AXGroup", ""};
    case kRoleImage:
      return {"AXImage", ""};
    case kRoleSlider:
      return {"AXSlider", ""};
    case kRoleSpinButton:
      return {"AXIncrementor", ""};
    // An unlisted number still gets a role, so callers never see an empty one.
    default:
      return {"AXUnknown", ""};
  }
}

// Has to name the same roles as the cases of mapRole that call states.has.
bool mapsByStates(std::uint32_t role) {
  return role == kRoleText || role == kRoleEntry || role == kRoleTerminal;
}

// The same four roles that mapRole turns into AXWindow.
bool isWindowRole(std::uint32_t role) {
  return role == kRoleFrame || role == kRoleWindow || role == kRoleDialog || role == kRoleAlert;
}

}  // namespace platform::atspi
