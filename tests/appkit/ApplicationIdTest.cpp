// The single-instance id: one per copy of the application, so the same copy started again finds
// the running one, and a copy from another place (a disk image, an older install) runs its own
// launch.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/appkit/Application.h"
#include "support/TempHome.h"

namespace {
namespace fs = std::filesystem;
using platform::appkit::applicationIdForBundle;

TEST(ApplicationId, OnePerCopyOfTheApplication) {
  tessaly::testing::TempDir root;
  const fs::path installed = root.path() / "Applications" / "Tessaly.app";
  const fs::path onImage = root.path() / "Volumes" / "Tessaly" / "Tessaly.app";
  fs::create_directories(installed);
  fs::create_directories(onImage);
  fs::create_directory_symlink(root.path() / "Applications", root.path() / "Linked");

  const std::string id = applicationIdForBundle("ai.lumora.Tessaly", installed.string());
  EXPECT_EQ(applicationIdForBundle("ai.lumora.Tessaly", installed.string()), id);
  EXPECT_EQ(applicationIdForBundle("ai.lumora.Tessaly", (root.path() / "Linked" / "Tessaly.app").string()),
            id)
      << "a path through a link names the same copy";
  EXPECT_NE(applicationIdForBundle("ai.lumora.Tessaly", onImage.string()), id);
  EXPECT_EQ(id.rfind("ai.lumora.Tessaly.", 0), 0u) << id;
  // What GApplication accepts: dot-separated elements of letters, digits, "_" and "-", none
  // beginning with a digit.
  for (const std::string& path : {std::string("/tmp/a b/Tessaly.app"), std::string("/ünï/Tessaly.app")}) {
    const std::string made = applicationIdForBundle("ai.lumora.Tessaly", path);
    EXPECT_EQ(made.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-."),
              std::string::npos)
        << made;
    for (std::size_t dot = made.find('.'); dot != std::string::npos; dot = made.find('.', dot + 1))
      EXPECT_FALSE(dot + 1 < made.size() && std::isdigit(static_cast<unsigned char>(made[dot + 1]))) << made;
  }
}

}  // namespace
