#pragma once
// Tessaly's overlays as a person sees them on the screen: the red bars under marked words, the
// red field badge with its count, the list it opens with its blue "Fix all" button, and the
// card a mark opens.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/DisplayAccessibility.h"
#include "desktop/DisplayApplications.h"
#include "desktop/DisplayScreen.h"
#include "desktop/DisplaySession.h"

namespace tessaly::desktop {

inline constexpr Color MARK_RED{229, 72, 77};
inline constexpr Color BUTTON_BLUE{10, 132, 255};

// A word of a field: its character range and its box on the screen.
struct Word {
  std::string text;
  int start = 0, end = 0;  // characters
  Box box;
};
// Finds the first occurrence of a word in the view's text, with its box from the bus.
std::optional<Word> wordIn(const Element& view, const std::string& word, std::size_t from = 0);

// A red bar along the bottom of the word's box, over most of its width.
bool underlined(const Screenshot& shot, const Box& word);

// The windows of the application, and the one among them that covers a box.
std::vector<MappedWindow> windowsCovering(Screen& screen, pid_t app, const Box& box);
// The field badge: a small window of the application showing the red badge.
std::optional<Box> badge(Screen& screen, pid_t app);
// The list or card panel: the smallest window of the application, badges aside, that shows a
// blue button (the underline window, which covers the whole field, is larger).
std::optional<Box> panel(Screen& screen, pid_t app);
// The lowest blue button of the panel (the list's "Fix all" sits in its foot).
std::optional<Box> lowestButton(const Screenshot& shot, const Box& panel);

// Saves a screenshot and the window list of a failed step under the run folder; the path.
std::string keepEvidence(Screen& screen, const std::string& name);

}  // namespace tessaly::desktop
