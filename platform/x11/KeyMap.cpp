#include "platform/x11/KeyMap.h"

#include <X11/keysym.h>

#include <utility>

#include "platform/quartz/CGEvent.h"

namespace platform::x11 {

namespace {

namespace q = platform::quartz;

// Virtual key codes of the ANSI keyboard and the keys they are.
constexpr std::pair<std::uint16_t, KeySym> kKeys[] = {
    {0, XK_a},        {1, XK_s},          {2, XK_d},
    {3, XK_f},        {4, XK_h},          {5, XK_g},
    {6, XK_z},        {7, XK_x},          {8, XK_c},
    {9, XK_v},        {11, XK_b},         {12, XK_q},
    {13, XK_w},       {14, XK_e},         {15, XK_r},
    {16, XK_y},       {17, XK_t},         {18, XK_1},
    {19, XK_2},       {20, XK_3},         {21, XK_4},
    {22, XK_6},       {23, XK_5},         {24, XK_equal},
    {25, XK_9},       {26, XK_7},         {27, XK_minus},
    {28, XK_8},       {29, XK_0},         {30, XK_bracketright},
    {31, XK_o},       {32, XK_u},         {33, XK_bracketleft},
    {34, XK_i},       {35, XK_p},         {36, XK_Return},
    {37, XK_l},       {38, XK_j},         {39, XK_apostrophe},
    {40, XK_k},       {41, XK_semicolon}, {42, XK_backslash},
    {43, XK_comma},   {44, XK_slash},     {45, XK_n},
    {46, XK_m},       {47, XK_period},    {48, XK_Tab},
    {49, XK_space},   {50, XK_grave},     {51, XK_BackSpace},
    {53, XK_Escape},  {115, XK_Home},     {116, XK_Prior},
    {117, XK_Delete}, {119, XK_End},      {121, XK_Next},
    {123, XK_Left},   {124, XK_Right},    {125, XK_Down},
    {126, XK_Up},     {76, XK_KP_Enter},
};

std::optional<KeySym> keyOf(std::uint16_t virtualKey) {
  for (auto& [code, symbol] : kKeys)
    if (code == virtualKey) return symbol;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<KeyStroke>> strokesFor(std::uint16_t virtualKey, std::uint64_t flags) {
  auto key = keyOf(virtualKey);
  if (!key) return std::nullopt;
  // Command does here what Control does on this desktop; Control stays Control.
  std::vector<KeySym> modifiers;
  if (flags & (q::kCGEventFlagMaskCommand | q::kCGEventFlagMaskControl)) modifiers.push_back(XK_Control_L);
  if (flags & q::kCGEventFlagMaskShift) modifiers.push_back(XK_Shift_L);
  if (flags & q::kCGEventFlagMaskAlternate) modifiers.push_back(XK_Alt_L);
  // Command-Delete: the line up to the caret selected, then deleted. GTK's text views bind
  // Shift+Control+BackSpace to it, its entries nothing; Shift+Home is everywhere.
  if (*key == XK_BackSpace && (flags & q::kCGEventFlagMaskCommand) &&
      !(flags & (q::kCGEventFlagMaskAlternate | q::kCGEventFlagMaskShift)))
    return std::vector<KeyStroke>{{{XK_Shift_L}, XK_Home}, {{}, XK_BackSpace}};
  return std::vector<KeyStroke>{{modifiers, *key}};
}

std::optional<std::uint16_t> virtualKeyFor(KeySym symbol) {
  if (symbol >= XK_A && symbol <= XK_Z) symbol = symbol - XK_A + XK_a;
  for (auto& [code, s] : kKeys)
    if (s == symbol) return code;
  return std::nullopt;
}

std::uint64_t flagsOfState(unsigned int state) {
  std::uint64_t flags = 0;
  if (state & ShiftMask) flags |= q::kCGEventFlagMaskShift;
  // Control carries this desktop's shortcuts, as Command does elsewhere.
  if (state & ControlMask) flags |= q::kCGEventFlagMaskCommand;
  if (state & Mod1Mask) flags |= q::kCGEventFlagMaskAlternate;
  return flags;
}

}  // namespace platform::x11
