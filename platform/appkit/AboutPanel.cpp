#include "platform/appkit/AboutPanel.h"

#include <mutex>
#include <utility>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"

namespace platform::appkit {
namespace pf = platform::foundation;
namespace {
std::mutex gMutex;
std::vector<AboutPanel> gShown;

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
  pf::systemLog("[about] " + panel.applicationName + " " + panel.version + " (" + panel.applicationVersion +
                ")");
  std::lock_guard lock(gMutex);
  gShown.push_back(std::move(panel));
}

std::vector<AboutPanel> takeShownAboutPanels() {
  std::lock_guard lock(gMutex);
  return std::exchange(gShown, {});
}

}  // namespace platform::appkit
