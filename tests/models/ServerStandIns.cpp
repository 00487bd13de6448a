// Stand-ins for the delegate's model-server operations, so the model-choice and download paths
// run here without a model server. They are weak: where the real operations are linked into
// this program they take over, and serverStandInsInUse() tells the tests.
#include "models/ServerStandIns.h"

#include "AppDelegate.h"

namespace tessaly {

namespace testing {
namespace {
bool gStandInCalled = false;
}

ServerCalls& serverCalls() {
  static ServerCalls calls;
  return calls;
}

bool serverStandInsInUse() {
  gStandInCalled = false;
  AppDelegate probe;
  probe.setState(ModelState::starting());
  bool inUse = gStandInCalled;
  if (inUse) serverCalls().states.pop_back();
  return inUse;
}
}  // namespace testing

__attribute__((weak)) void AppDelegate::setState(const ModelState& state,
                                                 const std::optional<std::string>& text) {
  testing::gStandInCalled = true;
  modelState = state;
  if (text) stateText = *text;
  testing::serverCalls().states.emplace_back(state, text);
}

__attribute__((weak)) void AppDelegate::startModel() { ++testing::serverCalls().startModel; }

__attribute__((weak)) void AppDelegate::startServer(const std::filesystem::path& modelFile) {
  testing::serverCalls().startServer.push_back(modelFile);
}

__attribute__((weak)) void AppDelegate::stopServer() {
  testing::serverCalls().stopServer.push_back(stopping);
}

}  // namespace tessaly
