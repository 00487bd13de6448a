#pragma once
// The accessibility bus's roles and states in this system's vocabulary.
#include <cstdint>
#include <string>

namespace platform::atspi {

// Bus role numbers this backend tells apart.
enum BusRole : std::uint32_t {
  kRoleAlert = 2,
  kRoleCheckBox = 7,
  kRoleComboBox = 11,
  kRoleDialog = 16,
  kRoleFiller = 20,
  kRoleFrame = 23,
  kRoleImage = 27,
  kRoleLabel = 29,
  kRoleList = 31,
  kRoleListItem = 32,
  kRoleMenu = 33,
  kRoleMenuBar = 34,
  kRoleMenuItem = 35,
  kRolePageTabList = 38,
  kRolePanel = 39,
  kRolePasswordText = 40,
  kRolePopupMenu = 41,
  kRolePushButton = 43,
  kRoleRadioButton = 44,
  kRoleScrollBar = 48,
  kRoleScrollPane = 49,
  kRoleSlider = 51,
  kRoleSpinButton = 52,
  kRoleTable = 55,
  kRoleTableCell = 56,
  kRoleTerminal = 60,
  kRoleText = 61,
  kRoleToggleButton = 62,
  kRoleToolBar = 63,
  kRoleUnknown = 67,
  kRoleWindow = 69,
  kRoleParagraph = 73,
  kRoleApplication = 75,
  kRoleEntry = 79,
  kRoleDocumentFrame = 82,
  kRoleHeading = 83,
  kRoleSection = 85,
  kRoleLink = 88,
  kRoleTableRow = 90,
  kRoleDocumentText = 94,
  kRoleDocumentWeb = 95,
  kRoleStatic = 116,
};

// Bus state bits (index into the two 32-bit words of GetState).
enum BusState : int {
  kStateActive = 1,
  kStateEditable = 7,
  kStateEnabled = 8,
  kStateFocusable = 11,
  kStateFocused = 12,
  kStateMultiLine = 17,
  kStateSensitive = 24,
  kStateShowing = 25,
  kStateSingleLine = 26,
  kStateVisible = 30,
  kStateSelectableText = 38,
  kStateReadOnly = 43,
};

struct States {
  std::uint64_t bits = 0;
  bool has(BusState s) const { return (bits >> s) & 1u; }
};

struct MappedRole {
  std::string role;
  std::string subrole;  // empty: none
};

// `parentRole` tells a menu of a menu bar (a menu-bar item) from a menu. A text role becomes a
// text area when it is several lines, else a text field; an entry that hides its text is a
// secure text field.
MappedRole mapRole(std::uint32_t role, States states, std::uint32_t parentRole);
// Whether mapRole reads the states for this role: only the text roles do, and asking an object
// for its states is a call to its application.
bool mapsByStates(std::uint32_t role);

// Whether the role is one of the top-level windows of an application.
bool isWindowRole(std::uint32_t role);

}  // namespace platform::atspi
