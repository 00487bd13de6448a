#pragma once
// The standard About panel: the application's name, version and build from the main bundle's
// information dictionary, its icon and credits from its resources.
#include <string>
#include <vector>

namespace platform::appkit {

struct AboutPanel {
  std::string applicationName;
  std::string version;             // CFBundleShortVersionString
  std::string applicationVersion;  // CFBundleVersion
  std::string copyright;           // NSHumanReadableCopyright
};

// orderFrontStandardAboutPanel(_:). Recorded and written to the system log.
void orderFrontStandardAboutPanel();
// Every panel shown since the last call (tests and the demo log).
std::vector<AboutPanel> takeShownAboutPanels();

}  // namespace platform::appkit
