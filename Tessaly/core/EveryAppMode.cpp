// Every-app mode control: starting and stopping the mode's objects in their order, the toggle,
// the one-time welcome alert and the Accessibility permission asked from the menu.
#include <utility>

#include "AppDelegate.h"
#include "core/EveryAppMode.h"
#include "core/FatalError.h"
#include "core/Localization.h"
#include "core/UsageEvents.h"
#include "every-app/EveryAppEngine.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "overlays/EveryAppChecker.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace appkit = platform::appkit;

namespace {

pf::UserDefaults& defaults() { return pf::UserDefaults::standard(); }

constexpr const char* ACCESSIBILITY_SETTINGS =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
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

bool AppDelegate::everyAppOn() const {
  if (defaults().boolForKey("everyApp")) return true;
  return defaults().boolForKey("everyAppCheck");
}

void AppDelegate::startEveryApp() {
  if (everyApp) return;
  const bool probeOnly = defaults().boolForKey("everyAppProbe");
  const bool checking = everyAppOn();
  if (!probeOnly && !checking) return;

  // The every-app log lives beside the model log and, unlike it, keeps growing across launches.
  std::filesystem::path folder = logURL ? logURL->parent_path() : pf::userLogsDirectory();
  std::filesystem::path file = folder / EVERY_APP_LOG;
  if (!pf::files::exists(file)) {
    pf::files::createDirectory(folder, true);
    pf::files::writeAtomically(file, "");
  }
  LogCallback write = everyAppLogWriter(file);

  auto engine = std::make_shared<EveryAppEngine>(true, write);
  const bool trusted = platform::ax::AXIsProcessTrusted();
  engine->log("[every-app] app " + shortVersion() + ", macOS " + systemVersion() + ", Intel, Accessibility " +
              (trusted ? "granted" : "not granted yet") + ", checking " + (checking ? "on" : "off"));
  if (!trusted) {
    if (checking)
      offerEveryAppWelcome();
    else
      platform::ax::AXIsProcessTrustedWithOptions(true);
  }
  engine->onTrusted = [] { record("app_every_app_allowed"); };

  if (checking) {
    const bool inspectable = defaults().boolForKey("everyAppInspect");
    // Every component writes into the one every-app log through the engine's writer, which
    // never changes; the components hold the writer itself, not the engine.
    const LogCallback forward = engine->log;
    auto made = ExtensionRuntime::make(false, inspectable, forward);
    SentenceStore::LoadFailure failure = SentenceStore::LoadFailure::missing;
    auto madeChecker = EveryAppChecker::make(made, forward, &failure);
    // The bundle cannot check without its sentence-store script.
    if (!madeChecker) fatalError(SentenceStore::message(failure));
    makeEveryAppOverlays(*this, madeChecker, engine, forward);

    std::weak_ptr<AppDelegate> weak = weakSelf();
    made->onOpenSettings = [weak] {
      if (auto self = weak.lock()) openStatusMenu(*self);
    };
    made->start();

    FieldForwarder toQuickActions = makeEveryAppQuickActions(*this, made, engine, madeChecker, forward);
    std::weak_ptr<EveryAppChecker> weakChecker = madeChecker;
    engine->onChange = [weakChecker, toQuickActions](const std::shared_ptr<FocusedField>& field) {
      if (auto checkerNow = weakChecker.lock()) checkerNow->fieldChanged(field);
      if (toQuickActions) toQuickActions(field);
    };
    runtime = made;
    checker = madeChecker;
  }

  engine->start();
  everyApp = engine;
}

void AppDelegate::stopEveryApp() {
  if (everyApp) {
    everyApp->stop();
    // Nothing of this run may be called again, even by a notice already on its way.
    everyApp->onChange = nullptr;
    everyApp->onTrusted = nullptr;
  }
  stopEveryAppQuickActions(*this);
  stopEveryAppOverlays(*this);
  if (runtime) runtime->stop();
  everyApp.reset();
  overlays.reset();
  runtime.reset();
  checker.reset();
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
  if (everyAppSystem().openURL) everyAppSystem().openURL(ACCESSIBILITY_SETTINGS);
}

}  // namespace tessaly
