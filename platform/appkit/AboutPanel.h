#pragma once
// The standard About panel: the application's name, version and build from the main bundle's
// information dictionary, its icon and credits from its resources. On a display it is a
// window (one at a time: asked again, the open one comes forward).
#include <filesystem>
#include <string>
#include <vector>

namespace platform::appkit {

struct AboutPanel {
  std::string applicationName;
  std::string version;             // CFBundleShortVersionString
  std::string applicationVersion;  // CFBundleVersion
  std::string copyright;           // NSHumanReadableCopyright
  // The application's icon: the resource named by CFBundleIconFile, else "AppIcon.png", else
  // the menu-bar icon; empty when the bundle has none.
  std::filesystem::path icon;
};

// orderFrontStandardAboutPanel(_:). Recorded, and shown where a display exists.
void orderFrontStandardAboutPanel();
// Every panel shown since the last call (tests and the demo log).
std::vector<AboutPanel> takeShownAboutPanels();

// Internal to the layer: the window on a display; false when none can be shown here.
bool showAboutWindow(const AboutPanel& panel);

}  // namespace platform::appkit
