#pragma once
// Marks and changes of a long text are measured from the shown text outwards: a field's lines
// follow its text down the screen, so once one after the shown text lies wholly below the view,
// every later one does too, and the same above it for those before. Both the underlines and the
// flashes walk so.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaly {

// Orders `order` (indexes of ranges) for the walk from the place `from`: first those starting at
// it or after, by `start`; then those before it, the one with the largest `nearEdge` first.
// Gives where those before begin.
template <typename Start, typename NearEdge>
std::size_t orderOutwards(std::vector<std::size_t>& order, std::int64_t from, Start start,
                          NearEdge nearEdge) {
  auto before =
      std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return start(i) >= from; });
  std::stable_sort(order.begin(), before, [&](std::size_t x, std::size_t y) { return start(x) < start(y); });
  std::stable_sort(before, order.end(),
                   [&](std::size_t x, std::size_t y) { return nearEdge(x) > nearEdge(y); });
  return static_cast<std::size_t>(before - order.begin());
}

// Visits each side of an order made by orderOutwards until `beyond(index, later)` says the range
// just measured lies wholly past the view on its side (below, for the later ones).
template <typename Beyond>
void walkOutwards(const std::vector<std::size_t>& order, std::size_t split, Beyond beyond) {
  for (std::size_t k = 0; k < split; ++k)
    if (beyond(order[k], true)) break;
  for (std::size_t k = split; k < order.size(); ++k)
    if (beyond(order[k], false)) break;
}

}  // namespace tessaly
