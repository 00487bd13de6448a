// Entry of every test program: a private home for the whole run, the bundle from the build tree.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TempHome.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("TESSALY_BUNDLE", TESSALY_TEST_BUNDLE, 0);
  static tessaly::testing::TempHome home;  // later cases may make their own
  return RUN_ALL_TESTS();
}
