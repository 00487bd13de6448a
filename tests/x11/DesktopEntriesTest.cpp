// Which desktop-file id a running application has, from what it tells of itself.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/x11/DesktopEntries.h"
#include "support/TempHome.h"

namespace {

namespace x = platform::x11;
namespace fs = std::filesystem;
using tessaly::testing::TempDir;

// Adds the group header itself, so a body lists only keys. Parent folders are made on the way,
// which lets an entry lie in a subfolder. The stream is a temporary, so the file is closed and
// complete when this returns.
void write(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "[Desktop Entry]\n" << body;
}

class DesktopEntries : public ::testing::Test {
 protected:
  // The files must all be written before the folders are read at the end, since the tests only
  // look at the resulting list. The user's folder is passed first, and its copy of a shared id is
  // the one expected to win.
  void SetUp() override {
    write(user / "org.example.Mine.desktop", "Type=Application\nName=Mine\nExec=mine\n");
    // The user's copy hides the system's one of the same id.
    write(system / "org.example.Mine.desktop", "Type=Application\nName=System Mine\nExec=othermine\n");
    write(system / "org.xfce.mousepad.desktop",
          "Type=Application\nName=Mousepad\nName[de]=Mauspad\n"
          "Exec=mousepad %U\n");
    // Runs the same program as the entry above but is kept out of menus, so a lookup by program
    // has two candidates to choose from.
    write(system / "org.xfce.mousepad-settings.desktop",
          "Type=Application\nName=Mousepad Settings\nExec=mousepad --preferences\nNoDisplay=true\n");
    write(system / "slack.desktop",
          "Type=Application\nName=Slack\nExec=/usr/bin/slack %U\nStartupWMClass=Slack\n");
    write(system / "kde/org.kde.kate.desktop", "Type=Application\nName=Kate\nExec=kate -b %U\n");
    // The command starts with env and two assignments, so the program is neither the first word
    // nor a bare name: signal-desktop is expected after the settings and the folder are dropped.
    write(system / "signal-desktop.desktop",
          "Type=Application\nName=Signal\nExec=env LANG=C.UTF-8 BAMF=1 /opt/Signal/signal-desktop "
          "--no-sandbox %U\n");
    write(system / "gone.desktop", "Type=Application\nName=Gone\nExec=gone\nHidden=true\n");
    write(system / "link.desktop", "Type=Link\nName=A link\nURL=https://example.com\n");
    // The id itself ends in ".desktop", so just one suffix may be cut:
    // org.telegram.desktop.desktop gives org.telegram.desktop.
    write(system / "org.telegram.desktop.desktop",
          "Type=Application\nName=Telegram\nExec=telegram-desktop -- %u\nStartupWMClass=TelegramDesktop\n");
    entries = x::readDesktopEntries({user, system});
  }

  // Declared before the two paths because their initialisers call dir.path(), and members are
  // initialised in this order.
  TempDir dir;
  fs::path user = dir.path() / "home/applications";
  fs::path system = dir.path() / "usr/applications";
  std::vector<x::DesktopEntry> entries;
};

// Sorted first, so the order of reading does not matter. Comparing the whole list also shows a
// doubled id, and that the hidden entry and the link are left out.
TEST_F(DesktopEntries, ReadsApplicationsWithTheirIdsOnce) {
  std::vector<std::string> ids;
  for (auto& e : entries) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"kde-org.kde.kate", "org.example.Mine", "org.telegram.desktop",
                                           "org.xfce.mousepad", "org.xfce.mousepad-settings",
                                           "signal-desktop", "slack"}));
  auto mine =
      std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.id == "org.example.Mine"; });
  EXPECT_EQ(mine->name, "Mine");
  auto signal =
      std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.id == "signal-desktop"; });
  EXPECT_EQ(signal->program, "signal-desktop");
  // A subfolder becomes part of the id, with a dash for the slash: kde/org.kde.kate.desktop gives
  // kde-org.kde.kate.
  EXPECT_EQ(x::desktopIdOfFile(system / "kde/org.kde.kate.desktop", {user, system}), "kde-org.kde.kate");
}

TEST_F(DesktopEntries, ClueToIdentifier) {
  struct Case {
    const char* what;
    x::ApplicationClues clues;
    std::optional<std::string> id;
  };
  // Several rows give clues that disagree, to fix which one wins. The sandbox id is returned
  // although no entry has it and the window class would match mousepad.
  const Case cases[] = {
      {"window class as the end of the id",
       {"", "", "mousepad", "Mousepad", {"mousepad"}},
       "org.xfce.mousepad"},
      {"StartupWMClass", {"", "", "slack", "Slack", {"slack"}}, "slack"},
      {"StartupWMClass before the program",
       {"", "", "telegram-desktop", "TelegramDesktop", {"Telegram"}},
       "org.telegram.desktop"},
      {"program, past env settings", {"", "", "", "", {"signal-desktop"}}, "signal-desktop"},
      {"program shown in menus before a hidden one", {"", "", "", "", {"mousepad"}}, "org.xfce.mousepad"},
      {"program in a subfolder's entry", {"", "", "", "", {"kate"}}, "kde-org.kde.kate"},
      {"sandbox id first",
       {"com.example.Sandboxed", "", "mousepad", "Mousepad", {"bwrap"}},
       "com.example.Sandboxed"},
      {"launched from a desktop file", {"", "/x/applications/slack.desktop", "", "", {"electron"}}, "slack"},
      {"no entry: the program's name", {"", "", "xterm", "XTerm", {"xterm"}}, "xterm"},
      {"hidden entry is no entry", {"", "", "", "", {"gone"}}, "gone"},
      {"nothing known", {}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(x::desktopIdFor(c.clues, entries), c.id) << c.what;
}

TEST(DesktopFolders, FollowTheXDGVariables) {
  setenv("XDG_DATA_HOME", "/h/data", 1);
  setenv("XDG_DATA_DIRS", "/a:/b/", 1);
  EXPECT_EQ(x::applicationFolders(),
            (std::vector<fs::path>{"/h/data/applications", "/a/applications", "/b/applications"}));
  // With the variable unset the standard default list applies, which ends in /usr/share.
  unsetenv("XDG_DATA_DIRS");
  auto folders = x::applicationFolders();
  EXPECT_EQ(folders.back(), fs::path("/usr/share/applications"));
}

}  // namespace
