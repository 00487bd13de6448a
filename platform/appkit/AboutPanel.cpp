/*
 * Gathers the About panel's texts and icon from the main bundle, offers them to the window code,
 * and writes a log line if no window could be shown. Either way the panel joins a mutex-guarded
 * list, which the take function hands over and empties.
 */
#include "platform/appkit/AboutPanel.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"

namespace platform::appkit {
namespace pf = platform::foundation;
namespace {
std::mutex gMutex;
std::vector<AboutPanel> gShown;

// A missing key and a value that isn't a string both give the fallback.
std::string infoText(const char* key, const std::string& fallback = {}) {
  const pf::Value* v = pf::Bundle::main().objectForInfoDictionaryKey(key);
  if (v && v->asString()) return *v->asString();
  return fallback;
}
}  // namespace

void orderFrontStandardAboutPanel() {
  AboutPanel panel;
  panel.applicationName = infoText("CFBundleName", pf::Bundle::main().bundlePath().stem().string());
  panel.version = infoText("CFBundleShortVersionString");
  panel.applicationVersion = infoText("CFBundleVersion");
  panel.copyright = infoText("NSHumanReadableCopyright");
  const pf::Bundle& bundle = pf::Bundle::main();
  std::string iconFile = infoText("CFBundleIconFile");
  // "Icon" becomes "Icon.png", while "Icon.icns" stays as it is.
  if (!iconFile.empty() && std::filesystem::path(iconFile).extension().empty()) iconFile += ".png";
  for (const std::string& name : {iconFile, std::string("AppIcon.png"), std::string("MenuBarIcon.png")}) {
    // A name with a slash is skipped, so only files directly in the resource folder qualify.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::is_regular_file(bundle.resourcePath() / name, ec)) {
      panel.icon = bundle.resourcePath() / name;
      break;
    }
  }
  if (!showAboutWindow(panel))
    pf::systemLog("[about] " + panel.applicationName + " " + panel.version + " (" + panel.applicationVersion +
                  ")");
  // Locked only now, so the mutex isn't held while the window is being shown.
  std::lock_guard lock(gMutex);
  gShown.push_back(std::move(panel));
}

std::vector<AboutPanel> takeShownAboutPanels() {
  std::lock_guard lock(gMutex);
  return std::exchange(gShown, {});
}

}  // namespace platform::appkit
