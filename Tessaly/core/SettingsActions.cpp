// The actions of the status menu's settings and service rows: open at start, usage statistics
// and their explanation, About, the website, the model log and Quit.
#include <filesystem>

#include "AppDelegate.h"
#include "core/Localization.h"
#include "core/UsageEvents.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "platform/appkit/AboutPanel.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Workspace.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/URLComponents.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/URL.h"
#include "platform/services/LoginItem.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace appkit = platform::appkit;
using platform::services::SMAppService;

namespace {

bool atLeast(int major, int minor = 0) {
  return pf::ProcessInfo::processInfo().isOperatingSystemAtLeast({major, minor, 0});
}

// Rows that exist in two menus carry their origin in representedObject ("app_menu" or "menu_bar");
// a sender without a string there counts as the status menu.
std::string fromOf(const appkit::MenuItem& sender) {
  if (const std::string* from = sender.representedObject.asString()) return *from;
  return "menu_bar";
}

// A file URL for a path, each component escaped.
std::string fileURL(const std::filesystem::path& path) {
  std::string out = "file://";
  for (const auto& part : path.lexically_normal()) {
    if (part == "/") continue;
    out += "/" + pf::percentEncode(part.string());
  }
  return out;
}

}  // namespace

void AppDelegate::toggleOpenAtStart() {
  // SMAppService needs macOS 13; setUpMenu() leaves the row out below that as well.
  if (!atLeast(13)) return;
  SMAppService service = SMAppService::mainApp();
  pf::Error error;
  // The live status picks the direction. A service still waiting for approval is not enabled, so
  // another click registers it again.
  bool ok = service.status() == SMAppService::Status::enabled ? service.unregisterService(&error)
                                                              : service.registerService(&error);
  if (!ok) pf::systemLog("Couldn't change Open on System Start: " + error.localizedDescription());
  // Read again after the change, because registering can end in requiresApproval instead of
  // enabled. The event reports this real state, also after a failure.
  auto status = service.status();
  if (status == SMAppService::Status::requiresApproval)
    appkit::NSWorkspace::shared().open("x-apple.systempreferences:com.apple.LoginItems-Settings.extension");
  record("app_open_at_start_toggled", {{"enabled", status == SMAppService::Status::enabled}});
}

void AppDelegate::toggleUsageStats() {
  // The new value goes to three places that must agree: the user defaults, the row's check mark
  // and the extension's storage. The row and the runtime may not exist yet and are then skipped.
  bool enabled = !UsageStats::enabled();
  pf::UserDefaults::standard().set("usageStatsEnabled", enabled);
  if (usageStatsItem) usageStatsItem->state = enabled ? appkit::ControlState::on : appkit::ControlState::off;
  if (runtime) runtime->setStorage({{"usageStatsEnabled", enabled}});
}

void AppDelegate::showUsageStatsInfo() {
  record("app_stats_info_opened");
  appkit::Application::shared().activate();
  appkit::Alert alert;
  alert.messageText = L("settings_stats_heading");
  const std::string lines[] = {
      L("settings_stats_lead"),
      L("settings_stats_text"),
      "",
      "✕  " + L("settings_stats_never", {L("settings_stats_never_label")}),
      "✕  " + L("settings_stats_no_account", {L("settings_stats_no_account_label")}),
      "",
      "✓  " + L("settings_stats_sent_features"),
      "✓  " + L("safari_app_stats_sent_app"),
      "✓  " + L("safari_app_stats_sent_other"),
      "",
      L("settings_stats_anonymous"),
  };
  // Lines are joined by newlines with none before the first; the empty entries become blank lines.
  for (std::size_t i = 0; i < std::size(lines); ++i) alert.informativeText += (i ? "\n" : "") + lines[i];
  bool enabled = UsageStats::enabled();
  alert.accessoryCheckBox = appkit::Alert::CheckBox{
      L("settings_stats_heading"), enabled ? appkit::ControlState::on : appkit::ControlState::off};
  // The order of the buttons matters: this one answers as the first button, and the privacy button
  // below must come second for the test after the dialog to match it.
  alert.addButton(L("safari_app_stats_done"));
  // Without a website there is no privacy page to open, so no button for it.
  std::string website = websiteAddress();
  if (!website.empty()) alert.addButton(L("settings_footer_privacy"));
  alert.responseWithoutDisplay = appkit::NSAlertFirstButtonReturn;
  appkit::ModalResponse answer = alert.runModal();
  bool checked = alert.accessoryCheckBox && alert.accessoryCheckBox->state == appkit::ControlState::on;
  // toggleUsageStats() flips the setting, so it may run only when the box differs from it. The
  // setting is read afresh because it can change while the dialog is open.
  if (checked != UsageStats::enabled()) toggleUsageStats();
  if (answer == appkit::NSAlertSecondButtonReturn && !website.empty()) {
    record("app_website_clicked", {{"page", "privacy"}});
    appkit::NSWorkspace::shared().open(platform::net::appendingPath(website, "privacy/"));
  }
}

void AppDelegate::showAbout() {
  record("app_about_clicked");
  appkit::Application::shared().activate();
  appkit::orderFrontStandardAboutPanel();
}

void AppDelegate::quit(appkit::MenuItem& sender) {
  // Recorded before terminate(), which may not return.
  record("app_quit_clicked", {{"from", fromOf(sender)}});
  appkit::Application::shared().terminate();
}

void AppDelegate::openWebsite() {
  record("app_website_clicked");
  std::string address = websiteAddress();
  if (!pf::URLComponents::parse(address)) return;  // no address, or not one that forms a URL
  appkit::NSWorkspace::shared().open(address);
}

void AppDelegate::showLog() {
  record("app_log_opened");
  if (logURL) appkit::NSWorkspace::shared().open(fileURL(*logURL));
}

}  // namespace tessaly
