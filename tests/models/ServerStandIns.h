#pragma once
// What the model-choice and download tests see of the model server: the delegate's server
// operations are stand-ins in this program that only record their calls.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/ModelState.h"

namespace tessaly::testing {

struct ServerCalls {
  std::vector<std::pair<ModelState, std::optional<std::string>>> states;  // setState
  std::vector<std::filesystem::path> startServer;
  int startModel = 0;
  std::vector<bool> stopServer;  // `stopping` at each call
  void clear() { *this = ServerCalls{}; }
};

ServerCalls& serverCalls();

// False once the real server operations are linked into this program (they replace the
// stand-ins): the tests that rely on the recording say so instead of failing obscurely.
bool serverStandInsInUse();

}  // namespace tessaly::testing
