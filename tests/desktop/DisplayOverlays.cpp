/*
 * Finds overlays by the colours they show inside window frames, and words by the boxes the
 * accessibility bus reports. badge() and panel() take a screenshot themselves and sort the
 * process's windows by size and colour, while underlined() and lowestButton() judge a screenshot
 * the caller passes in, which must be from the same moment as the box that goes with it. Nothing
 * here waits or keeps state, so a caller expecting an overlay has to ask again.
 */
#include "desktop/DisplayOverlays.h"

#include <algorithm>
#include <fstream>

namespace tessaly::desktop {

std::optional<Word> wordIn(const Element& view, const std::string& word, std::size_t from) {
  std::string text = view.text();
  auto at = text.find(word, from);
  if (at == std::string::npos) return std::nullopt;
  Word w;
  w.text = word;
  // The search and from count bytes while a Word counts characters: after one two-byte letter,
  // start is one less than at.
  w.start = characterOffset(text, at);
  w.end = characterOffset(text, at + word.size());
  auto box = view.rangeBox(w.start, w.end);
  if (!box) return std::nullopt;
  w.box = *box;
  return w;
}

bool underlined(const Screenshot& shot, const Box& word) {
  // The bar lies along the bottom edge of the word's box; a line box may reach a little lower
  // than the glyph boxes the bus reports.
  Box below{word.x, word.y + word.height / 2, word.width, word.height / 2 + 6};
  int columns = 0;
  // A column counts once however thick the bar is, so this measures length: a word 30 wide needs
  // 20 red columns.
  for (int x = below.x; x < below.right(); ++x)
    if (shot.count({x, below.y, 1, below.height}, MARK_RED, 30) > 0) ++columns;
  return columns * 3 >= word.width * 2;
}

std::vector<MappedWindow> windowsCovering(Screen& screen, pid_t app, const Box& box) {
  std::vector<MappedWindow> out;
  // right() and bottom() lie one past the box, so its last pixel is the one tested.
  for (const auto& w : screen.windowsOf(app))
    if (w.frame.contains(box.x, box.y) && w.frame.contains(box.right() - 1, box.bottom() - 1))
      out.push_back(w);
  return out;
}

std::optional<Box> badge(Screen& screen, pid_t app) {
  Screenshot shot = screen.grab();
  for (const auto& w : screen.windowsOf(app)) {
    if (w.frame.width > 64 || w.frame.height > 64) continue;
    if (shot.count(w.frame, MARK_RED, 30) >= 40) return w.frame;
  }
  return std::nullopt;
}

std::optional<Box> panel(Screen& screen, pid_t app) {
  Screenshot shot = screen.grab();
  std::optional<Box> best;
  for (const auto& w : screen.windowsOf(app)) {
    if (w.frame.width <= 64 && w.frame.height <= 64) continue;  // a badge
    if (shot.count(w.frame, BUTTON_BLUE, 30) < 60) continue;
    long area = static_cast<long>(w.frame.width) * w.frame.height;
    // Equal areas keep the window listed first.
    if (!best || area < static_cast<long>(best->width) * best->height) best = w.frame;
  }
  return best;
}

std::optional<Box> lowestButton(const Screenshot& shot, const Box& panel) {
  std::vector<int> rows = shot.rows(panel, BUTTON_BLUE, 30);
  if (rows.empty()) return std::nullopt;
  // The last run of rows with blue in them.
  int bottom = rows.back(), top = bottom;
  // Rows come in ascending order; with 20 to 31 and 60 to 83 blue, the walk up stops at 60 and the
  // height is 24.
  for (auto it = rows.rbegin() + 1; it != rows.rend() && *it == top - 1; ++it) top = *it;
  int height = bottom - top + 1;
  if (height < 8) return std::nullopt;
  // Solid columns belong to a button, not to the blue link's letters; the rightmost group.
  int right = -1, left = -1;
  for (int x = panel.right() - 1; x >= panel.x; --x) {
    // At a height of 24, a column needs 15 blue pixels to count as solid.
    bool solid = shot.count({x, top, 1, height}, BUTTON_BLUE, 30) * 10 >= height * 6;
    if (solid && right < 0) right = x;
    if (solid) left = x;
    if (!solid && right >= 0) break;
  }
  if (right < 0) return std::nullopt;
  return Box{left, top, right - left + 1, height};
}

std::string keepEvidence(Screen& screen, const std::string& name) {
  auto base = runFolder() / name;
  screen.grab().save(base.string() + ".png");
  std::ofstream list(base.string() + "-windows.txt");
  for (const auto& w : screen.windows())
    list << std::hex << w.id << std::dec << " pid " << w.pid << (w.overrideRedirect ? " override " : " ")
         << describe(w.frame) << "\n";
  return base.string() + ".png";
}

}  // namespace tessaly::desktop
