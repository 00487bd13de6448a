#pragma once
// Internal to the layer: what draws a status item for a person (GTK), when a display exists.
#include <memory>

namespace platform::appkit {

class StatusItem;

class StatusItemBackend {
 public:
  virtual ~StatusItemBackend() = default;
  // The item's menu was opened (its willOpen has run): show it.
  virtual void showMenu() = 0;
};

// Null without a display.
std::unique_ptr<StatusItemBackend> makeStatusItemBackend(std::weak_ptr<StatusItem> item);

}  // namespace platform::appkit
