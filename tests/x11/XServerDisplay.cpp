// Every case of these tests runs on an X server of its own: what other display tests leave on a
// shared screen (a window manager's stale root properties, focus, grabs of an accessibility
// registry) would otherwise decide where typed keys and pointer events land.
#include <gtest/gtest.h>

#include "fixtures/OwnXServer.h"

namespace {

class OwnXServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    pid_ = tessaly::testing::startOwnXServer();
    ASSERT_GT(pid_, 0) << "Xvfb did not start";
  }
  void TearDown() override { tessaly::testing::stopOwnXServer(pid_); }

 private:
  pid_t pid_ = -1;
};

[[maybe_unused]] auto* const ownServer = ::testing::AddGlobalTestEnvironment(new OwnXServerEnvironment);

}  // namespace
