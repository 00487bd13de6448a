// The accessibility bus's roles and states as the roles and subroles callers look for.
#include <gtest/gtest.h>

#include "platform/atspi/Roles.h"

namespace {

using namespace platform::atspi;

// Folds the listed states into one bit set, where a state's enum value is its bit position: a
// state numbered 3 adds 1 << 3 = 8. The one is widened to 64 bits before the shift, because
// shifting a plain int by 32 or more is undefined.
States with(std::initializer_list<BusState> states) {
  States s;
  for (auto b : states) s.bits |= std::uint64_t{1} << b;
  return s;
}

// Role, states and parent decide together. kRoleText becomes AXTextArea as soon as the multi-line
// state is there, editable or not, AXTextField when it is editable without that state, and
// AXStaticText with neither. A number outside the known roles gives AXUnknown.
TEST(Roles, TextRolesByTheirStates) {
  struct Case {
    std::uint32_t role;
    States states;
    // The two kRoleMenu rows differ in this alone: below a menu bar the result is AXMenuBarItem,
    // below another menu it is AXMenu.
    std::uint32_t parent;
    const char* mapped;
    const char* subrole;
  } cases[] = {
      {kRoleText, with({kStateEditable, kStateMultiLine}), kRoleScrollPane, "AXTextArea", ""},
      {kRoleText, with({kStateEditable, kStateSingleLine}), kRolePanel, "AXTextField", ""},
      {kRoleEntry, with({kStateEditable}), kRolePanel, "AXTextField", ""},
      {kRoleEntry, with({kStateEditable, kStateMultiLine}), kRoleSection, "AXTextArea", ""},
      {kRolePasswordText, with({kStateEditable, kStateSingleLine}), kRolePanel, "AXTextField",
       "AXSecureTextField"},
      {kRoleText, with({}), kRolePanel, "AXStaticText", ""},
      {kRoleText, with({kStateMultiLine}), kRoleScrollPane, "AXTextArea", ""},
      {kRoleDocumentWeb, with({}), kRoleScrollPane, "AXWebArea", ""},
      {kRoleLabel, with({}), kRolePanel, "AXStaticText", ""},
      {kRoleFrame, with({kStateActive}), kRoleApplication, "AXWindow", "AXStandardWindow"},
      {kRoleDialog, with({}), kRoleApplication, "AXWindow", "AXDialog"},
      {kRoleScrollPane, with({}), kRolePanel, "AXScrollArea", ""},
      {kRolePanel, with({}), kRoleFrame, "AXGroup", ""},
      {kRoleMenu, with({}), kRoleMenuBar, "AXMenuBarItem", ""},
      {kRoleMenu, with({}), kRoleMenu, "AXMenu", ""},
      {kRoleMenuItem, with({}), kRoleMenu, "AXMenuItem", ""},
      {kRolePushButton, with({}), kRolePanel, "AXButton", ""},
      {9999, with({}), kRolePanel, "AXUnknown", ""},
  };
  for (auto& c : cases) {
    auto m = mapRole(c.role, c.states, c.parent);
    EXPECT_EQ(m.role, c.mapped) << c.role;
    EXPECT_EQ(m.subrole, c.subrole) << c.role;
  }
}

// The application role must answer no, although frames and dialogs sit directly below it in the
// table above.
TEST(Roles, WindowsAreTheTopLevelRoles) {
  for (auto r : {kRoleFrame, kRoleWindow, kRoleDialog, kRoleAlert}) EXPECT_TRUE(isWindowRole(r));
  for (auto r : {kRolePanel, kRoleApplication, kRoleText}) EXPECT_FALSE(isWindowRole(r));
}

}  // namespace
