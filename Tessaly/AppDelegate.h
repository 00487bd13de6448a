#pragma once
// The application delegate: owns every long-lived object of the process, runs the launch and
// termination sequences, and is the home of every operation of the application core.
//
// Methods are implemented in files named after what they do (core/*.cpp); this header keeps
// them in sections so each area's declarations stay together.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ModelState.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Json.h"

namespace platform::foundation {
class Process;
}
namespace platform::appkit {
class StatusItem;
class Image;
}  // namespace platform::appkit

namespace tessaly {

class DownloadProgressView;
class ModelDownloader;
class StatusServer;
struct StatusRequest;
struct StatusResponse;
struct ModelChoice;
class UpdaterController;
class EveryAppEngine;
class ExtensionRuntime;
class EveryAppChecker;
class OverlayController;
class QuickActionsController;

class AppDelegate : public platform::appkit::ApplicationDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
 public:
  using MenuItemPtr = std::shared_ptr<platform::appkit::MenuItem>;

  AppDelegate();
  ~AppDelegate() override;

  // ---- Application lifecycle ----
  void applicationWillFinishLaunching() override;
  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;
  bool applicationShouldTerminateAfterLastWindowClosed() override { return false; }
  void applicationOpenURLs(const std::vector<std::string>& urls) override;
  void openAtStartByDefault();
  std::string appVersion() const;
  void recordInstalledUpdate();
  // One "[app] " line to the system log and the model log. Any thread.
  void appLog(const std::string& line) const;

  // ---- Model catalog and hardware fit ----

  // ---- Model files and downloads ----

  // ---- Model server supervision and speed check ----

  // ---- Status server ----

  // ---- Every-app mode control ----

  // ---- Status menu, settings, updates and about ----

  // ---- Crash reports, move to Applications, app window ----

  // ---- Fields, in declaration order ----
  std::shared_ptr<platform::foundation::Process> server;
  std::shared_ptr<platform::appkit::StatusItem> statusItem;
  MenuItemPtr stateLine;
  MenuItemPtr progressItem;
  std::shared_ptr<DownloadProgressView> progressView;  // made on first use
  ModelState modelState = ModelState::starting();
  std::string stateText;
  std::shared_ptr<ModelDownloader> downloader;
  std::shared_ptr<platform::foundation::WorkItem> retryWork;
  double retryDelay = 5.0;
  std::int64_t sourceIndex = 0;
  std::set<std::int64_t> failedSources;
  struct DownloadStart {
    double at = 0;  // seconds since 1970
    bool resumed = false;
  };
  std::optional<DownloadStart> downloadStarted;
  std::shared_ptr<StatusServer> statusServer;
  std::vector<MenuItemPtr> modelItems;
  std::shared_ptr<platform::foundation::Timer> healthTimer;
  std::optional<std::filesystem::path> logURL;
  bool stopping = false;
  MenuItemPtr startItem;
  MenuItemPtr autoUpdateItem;
  MenuItemPtr usageStatsItem;
  MenuItemPtr restartItem;
  MenuItemPtr upgradeItem;
  MenuItemPtr noticeItem;
  bool speedCheckRunning = false;
  std::function<void()> installUpdateNow;
  std::shared_ptr<platform::appkit::Image> menuBarIcon;
  std::shared_ptr<EveryAppEngine> everyApp;
  std::shared_ptr<ExtensionRuntime> runtime;
  std::shared_ptr<EveryAppChecker> checker;
  std::shared_ptr<OverlayController> overlays;
  std::shared_ptr<QuickActionsController> quickActions;
  MenuItemPtr everyAppItem;
  MenuItemPtr allowAccessibilityItem;
  MenuItemPtr quickActionsItem;
  std::vector<MenuItemPtr> quickActionsAppItems;
  bool launchedAtLogin = false;
  bool launchedFromLink = false;
  std::shared_ptr<UpdaterController> updater;

 private:
  std::weak_ptr<AppDelegate> weakSelf() { return weak_from_this(); }
};

}  // namespace tessaly
