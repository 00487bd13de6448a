/*
 * Pairs the model's phase with download counters that matter only while downloading. The factories
 * build the values, and equality lets AppDelegate::setState tell a change from a repeat.
 */
#pragma once
// The model's state as every part of the application sees it.
#include <cstdint>

namespace tessaly {

struct ModelState {
  enum class Case { downloading, starting, loading, ready, failed };
  Case kind = Case::starting;
  // Payload of downloading.
  std::int64_t received = 0;
  std::int64_t total = 0;
  bool paused = false;

  static ModelState downloading(std::int64_t received, std::int64_t total, bool paused) {
    return ModelState{Case::downloading, received, total, paused};
  }
  static ModelState starting() { return ModelState{Case::starting}; }
  static ModelState loading() { return ModelState{Case::loading}; }
  static ModelState ready() { return ModelState{Case::ready}; }
  static ModelState failed() { return ModelState{Case::failed}; }

  // Outside downloading the kind alone decides, so two ready values are equal; downloading(5, 10,
  // false) and downloading(6, 10, false) differ.
  friend bool operator==(const ModelState& a, const ModelState& b) {
    if (a.kind != b.kind) return false;
    if (a.kind != Case::downloading) return true;
    return a.received == b.received && a.total == b.total && a.paused == b.paused;
  }
};

}  // namespace tessaly
