/*
 * Checks how the per-user folders follow from the XDG variables and the home folder, and which
 * names may become a group container. TempHome supplies the folders to expect; the tests then
 * change the environment and ask again.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/Paths.h"
#include "support/TempHome.h"

namespace pf = platform::foundation;
namespace fs = std::filesystem;

TEST(Paths, FollowTheXDGVariablesOfTheMoment) {
  tessaly::testing::TempHome home;
  EXPECT_EQ(pf::homeDirectory(), home.path());
  EXPECT_EQ(pf::userLogsDirectory(), home.state() / "Tessaly");
  EXPECT_EQ(pf::applicationSupportDirectory(), home.data());
  EXPECT_EQ(pf::cachesDirectory(), home.cache());
  EXPECT_EQ(pf::configDirectory(), home.config());
  EXPECT_EQ(pf::preferencesFile(), home.config() / "Tessaly/preferences.json");

  // Nothing is reset between this change and the next call, so a remembered path would fail here.
  setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
  EXPECT_EQ(pf::preferencesFile(), fs::path("/elsewhere/config/Tessaly/preferences.json"));
}

TEST(Paths, DefaultsComeFromHomeWhenVariablesAreUnsetEmptyOrRelative) {
  tessaly::testing::TempHome home;
  // The XDG rules treat an empty variable as unset and ignore a relative one, so all four fall
  // back to home.
  unsetenv("XDG_STATE_HOME");
  setenv("XDG_DATA_HOME", "", 1);
  setenv("XDG_CACHE_HOME", "relative/cache", 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(pf::userLogsDirectory(), home.path() / ".local/state/Tessaly");
  EXPECT_EQ(pf::applicationSupportDirectory(), home.path() / ".local/share");
  EXPECT_EQ(pf::cachesDirectory(), home.path() / ".cache");
  EXPECT_EQ(pf::configDirectory(), home.path() / ".config");
}

TEST(Paths, ApplicationGroupContainersStayInsideTheDataFolder) {
  tessaly::testing::TempHome home;
  EXPECT_EQ(pf::containerForApplicationGroup("group.tessaly"), home.data() / "group.tessaly");
  // Appending an absolute path such as "/etc" would replace the data folder, and "x/.." would name
  // the data folder itself.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc", "x/.."})
    EXPECT_FALSE(pf::containerForApplicationGroup(bad)) << bad;
}

TEST(Paths, EnvironmentDistinguishesUnsetFromEmpty) {
  unsetenv("TESSALY_PATHS_TEST");
  EXPECT_FALSE(pf::environment("TESSALY_PATHS_TEST"));
  setenv("TESSALY_PATHS_TEST", "", 1);
  // An absent value does not compare equal to "", so this also proves that one is present.
  EXPECT_EQ(pf::environment("TESSALY_PATHS_TEST"), "");
  setenv("TESSALY_PATHS_TEST", "v", 1);
  EXPECT_EQ(pf::environment("TESSALY_PATHS_TEST"), "v");
  unsetenv("TESSALY_PATHS_TEST");
}
