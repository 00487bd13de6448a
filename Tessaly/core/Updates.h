#pragma once
// The application's updater: the update framework's standard controller, with a small object
// that answers the framework's delegate calls by forwarding them to the application delegate,
// which it holds weakly.
#include <memory>

#include "platform/services/Updater.h"

namespace tessaly {

class AppDelegate;

class UpdaterController {
 public:
  UpdaterController(std::weak_ptr<AppDelegate> delegate, std::string feedURL, std::string publicKey);
  platform::services::StandardUpdaterController& controller() { return *controller_; }
  platform::services::Updater& updater() { return controller_->updater(); }

 private:
  class Forwarder;
  std::shared_ptr<Forwarder> forwarder_;
  std::unique_ptr<platform::services::StandardUpdaterController> controller_;
};

}  // namespace tessaly
