// Every-app mode control: the setting, the toggle, the one-time welcome alert and the
// Accessibility permission asked from the menu. (The mode's objects are made and stopped in
// every-app-mode/.)
#include "core/EveryAppMode.h"
#include "AppDelegate.h"
#include "core/Localization.h"
#include "core/UsageEvents.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace appkit = platform::appkit;

namespace {

pf::UserDefaults& defaults() { return pf::UserDefaults::standard(); }

// The welcome alert waits this long after the mode started, so it comes after the mode's
// objects exist and after a system prompt the toggle may have shown.
constexpr double WELCOME_DELAY = 1.5;

std::string shortVersion() {
  const pf::Value* v = pf::Bundle::main().objectForInfoDictionaryKey("CFBundleShortVersionString");
  return v && v->asString() ? *v->asString() : "?";
}

// The operating system's version as the process information words it.
std::string systemVersion() {
  auto v = pf::ProcessInfo::processInfo().operatingSystemVersion();
  std::string text = "Version " + pf::formatInt(v.majorVersion) + "." + pf::formatInt(v.minorVersion);
  if (v.patchVersion != 0) text += "." + pf::formatInt(v.patchVersion);
  return text;
}

}  // namespace

std::string everyAppStartLine(bool trusted, bool checking) {
  return "[every-app] app " + shortVersion() + ", macOS " + systemVersion() + ", Intel, Accessibility " +
         (trusted ? "granted" : "not granted yet") + ", checking " + (checking ? "on" : "off");
}

bool AppDelegate::everyAppOn() const {
  if (defaults().boolForKey("everyApp")) return true;
  return defaults().boolForKey("everyAppCheck");
}

void AppDelegate::toggleEveryApp() {
  const bool wasOn = everyAppOn();
  defaults().set("everyApp", !wasOn);
  defaults().removeObject("everyAppCheck");
  record("app_every_app_toggled", {{"enabled", !wasOn}});
  stopEveryApp();
  // Switching off also leaves probe mode off until the next launch.
  if (wasOn) return;
  startEveryApp();
  if (!platform::ax::AXIsProcessTrusted()) platform::ax::AXIsProcessTrustedWithOptions(true);
}

void AppDelegate::offerEveryAppWelcome() {
  if (defaults().boolForKey("everyAppWelcomeShown")) return;
  // Offered at most once per installation, also when it never comes to be shown.
  defaults().set("everyAppWelcomeShown", true);
  std::weak_ptr<AppDelegate> weak = weakSelf();
  pf::mainAsyncAfter(WELCOME_DELAY, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (platform::ax::AXIsProcessTrusted() || !self->everyAppOn()) return;
    appkit::Application::shared().activate();
    appkit::Alert alert;
    alert.messageText = L("safari_app_every_app_welcome_title");
    alert.informativeText = L("safari_app_every_app_welcome_text", {"Tessaly"});
    alert.addButton(L("safari_app_every_app_allow"));
    alert.addButton(L("safari_app_every_app_later"));
    record("app_every_app_welcome_shown");
    const bool allow = alert.runModal() == appkit::NSAlertFirstButtonReturn;
    record("app_every_app_welcome_answered", {{"choice", allow ? "allow" : "later"}});
    if (allow) platform::ax::AXIsProcessTrustedWithOptions(true);
  });
}

void AppDelegate::allowAccessibilityFromMenu() {
  record("app_every_app_allow_clicked", {{"from", "menu_bar"}});
  platform::ax::AXIsProcessTrustedWithOptions(true);
  openAccessibilitySettings();
}

void AppDelegate::openAccessibilitySettings() {
  if (everyAppSystem().openAccessibilitySettings && everyAppSystem().openAccessibilitySettings()) return;
  // No desktop settings program is installed: the ask just made is all there is to do here,
  // and the log says what it did.
  const std::string line =
      std::string("[every-app] Allow Accessibility: no accessibility settings program is installed; ") +
      (platform::ax::AXIsProcessTrusted()
           ? "assistive technologies are on for this session (the accessibility bus's IsEnabled)"
           : "assistive technologies could not be turned on for this session");
  // Into the every-app log (and the system log), where the mode's other lines are.
  everyAppLog(logURL)(line);
}

}  // namespace tessaly
