#pragma once
// A long-lived message channel to the background scripts, made only by
// ExtensionRuntime::connect. The runtime and the port's owner both hold it; the port holds the
// runtime weakly, so a port that outlives its runtime is simply closed.
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Json.h"

namespace tessaly {

class ExtensionRuntime;

class RuntimePort {
 public:
  RuntimePort(std::string id, std::string name, std::weak_ptr<ExtensionRuntime> runtime)
      : id(std::move(id)), name(std::move(name)), runtime(std::move(runtime)) {}

  const std::string id;    // "port-<n>"
  const std::string name;  // as given to connect
  const std::weak_ptr<ExtensionRuntime> runtime;
  std::function<void(const platform::foundation::Object&)> onMessage;
  std::function<void()> onDisconnect;
  bool open = true;

  // Hands the message to the scripts for this port, while open and while the runtime exists.
  void post(const platform::foundation::Object& message);
  // Closes from this side (onDisconnect is not called); nothing when already closed.
  void disconnect();
};

}  // namespace tessaly
