// What a posted key press is on the X keyboard, and key codes of keys seen there.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "platform/appkit/Pasteboard.h"
#include "platform/quartz/CGEvent.h"
#include "platform/x11/KeyMap.h"
#include "platform/x11/X11KeyEvents.h"
#include "platform/x11/X11Pasteboard.h"
#include "platform/x11/X11Workspace.h"

namespace {

namespace x = platform::x11;
namespace q = platform::quartz;
using Strokes = std::vector<x::KeyStroke>;

// Each row gives a key code with its flags and the exact strokes expected, in order: the modifiers
// held, then the key. Command turns into Control, and Command-Delete becomes two strokes,
// Shift+Home to select back to the line start and a bare BackSpace to erase it. A code without a
// key gives nullopt, not an empty list.
TEST(KeyMap, PostedPresses) {
  struct Case {
    const char* what;
    q::CGKeyCode key;
    q::CGEventFlags flags;
    std::optional<Strokes> strokes;
  };
  const Case cases[] = {
      {"Command-V is Control+V", q::kVK_ANSI_V, q::kCGEventFlagMaskCommand, Strokes{{{XK_Control_L}, XK_v}}},
      {"V alone", q::kVK_ANSI_V, 0, Strokes{{{}, XK_v}}},
      {"Delete is BackSpace", q::kVK_Delete, 0, Strokes{{{}, XK_BackSpace}}},
      {"Command-Delete: to the start of the line", q::kVK_Delete, q::kCGEventFlagMaskCommand,
       Strokes{{{XK_Shift_L}, XK_Home}, {{}, XK_BackSpace}}},
      {"Shift-Command-V keeps Shift", q::kVK_ANSI_V, q::kCGEventFlagMaskCommand | q::kCGEventFlagMaskShift,
       Strokes{{{XK_Control_L, XK_Shift_L}, XK_v}}},
      {"Option-Shift-Command-V", q::kVK_ANSI_V,
       q::kCGEventFlagMaskCommand | q::kCGEventFlagMaskShift | q::kCGEventFlagMaskAlternate,
       Strokes{{{XK_Control_L, XK_Shift_L, XK_Alt_L}, XK_v}}},
      {"Return", 36, 0, Strokes{{{}, XK_Return}}},
      {"a key code with no key here", 200, 0, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(x::strokesFor(c.key, c.flags), c.strokes) << c.what;
}

// The way back, from keysyms and X state to key codes and flags. Both cases of a letter give the
// same code, since Shift is told by the flags, and a keysym without a code gives nullopt.
TEST(KeyMap, KeysSeenOnTheDesktop) {
  EXPECT_EQ(x::virtualKeyFor(XK_v), q::kVK_ANSI_V);
  EXPECT_EQ(x::virtualKeyFor(XK_V), q::kVK_ANSI_V);
  EXPECT_EQ(x::virtualKeyFor(XK_BackSpace), q::kVK_Delete);
  EXPECT_EQ(x::virtualKeyFor(XK_Escape), 53);
  EXPECT_EQ(x::virtualKeyFor(XK_KP_Enter), 76);
  EXPECT_EQ(x::virtualKeyFor(XK_F35), std::nullopt);
  EXPECT_EQ(x::flagsOfState(ControlMask | ShiftMask), q::kCGEventFlagMaskCommand | q::kCGEventFlagMaskShift);
  // Caps Lock has no part in the result: Mod1 with Lock gives the Option flag alone.
  EXPECT_EQ(x::flagsOfState(Mod1Mask | LockMask), q::kCGEventFlagMaskAlternate);
  // Every key code the product posts has a key.
  for (q::CGKeyCode code : {q::kVK_ANSI_V, q::kVK_Delete}) EXPECT_TRUE(x::strokesFor(code, 0)) << code;
}

// Without an X server: no event access, no clipboard of the server, processes still known.
TEST(NoXServer, EventsAreRefusedAndTheWorkspaceKnowsProcessesOnly) {
  // The text is copied before setenv, which may invalidate what getenv returned. Afterwards the
  // pointer serves only to tell an unset variable from an empty one, so that the environment is
  // restored as it was.
  const char* saved = std::getenv("DISPLAY");
  std::string display = saved ? saved : "";
  setenv("DISPLAY", ":65000", 1);
  auto events = x::makeX11KeyEvents();
  EXPECT_FALSE(events->eventAccess());
  events->post(getpid(), q::kVK_Delete, true, 0);  // nothing happens, nothing breaks
  EXPECT_FALSE(x::makeX11Pasteboard());
  auto workspace = x::makeX11Workspace();
  EXPECT_TRUE(workspace->isRunning(getpid()));
  EXPECT_FALSE(workspace->isRunning(-1));
  EXPECT_FALSE(workspace->frontmost());
  if (saved)
    setenv("DISPLAY", display.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace
