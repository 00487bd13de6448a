#pragma once
// Internal to the layer: what draws a status item for a person (GTK), when a display exists.
#include <memory>

namespace platform::appkit {

class StatusItem;

class StatusItemBackend {
 public:
  virtual ~StatusItemBackend() = default;
  // The item's menu is to be opened: call the item's menuOpening(), then show it.
  virtual void showMenu() = 0;
  // The button or the menu changed: show it anew soon (changes coalesce).
  virtual void modelChanged() = 0;
};

// Null without a display.
std::unique_ptr<StatusItemBackend> makeStatusItemBackend(std::weak_ptr<StatusItem> item);

}  // namespace platform::appkit
