#pragma once
// Internal to the layer: a status item as desktop panels take it, a StatusNotifierItem on the
// session bus with its menu exported over com.canonical.dbusmenu. GDBus directly, not a tray
// library: the menu is our model's rows, kept live by signals on every change, and a test can
// read it all back from the bus.
#include <functional>
#include <memory>
#include <string>

namespace platform::appkit {

class StatusItem;

class StatusNotifierItem {
 public:
  // Exports the item on a bus connection of its own and registers it with the panel's
  // watcher whenever one is on the bus; `registered` tells when that changes. Null when there
  // is no session bus.
  static std::unique_ptr<StatusNotifierItem> make(std::weak_ptr<StatusItem> item,
                                                  std::function<void(bool registered)> registered);
  virtual ~StatusNotifierItem() = default;
  // The model changed: send what differs from what the panel was last told.
  virtual void sync() = 0;
  virtual bool isRegistered() const = 0;
  // The bus name under which the item is exported.
  virtual std::string busName() const = 0;
};

}  // namespace platform::appkit
