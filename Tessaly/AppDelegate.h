#pragma once
// The application delegate: owns every long-lived object of the process, runs the launch and
// termination sequences, and is the home of every operation of the application core.
//
// Methods are implemented in files named after what they do (core/*.cpp, and every-app-mode/*.cpp
// for the objects of every-app mode, which sit above the core); this header keeps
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
struct Error;
}  // namespace platform::foundation
namespace platform::services {
struct UpdateItem;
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
struct ModelDownloadOutcome;
class UpdaterController;
class EveryAppEngine;
class ExtensionRuntime;
class EveryAppChecker;
class OverlayController;
class QuickActionsController;

// The app window of the main interface file, brought to the front (made again when it was
// never made).
void showAppWindow();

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
  // Started again while running: the app window comes back.
  bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
  void openAtStartByDefault();
  std::string appVersion() const;
  void recordInstalledUpdate();
  // One "[app] " line to the system log and the model log. Any thread.
  void appLog(const std::string& line) const;

  // ---- Model catalog and hardware fit ----
  // The entry named by the user default "model"; BASE_MODEL when it names none. Asked anew.
  ModelChoice currentModel() const;
  void chooseInitialModel();
  std::string modelNote(const ModelChoice& model) const;
  void refreshModelChecks();
  void chooseModel(platform::appkit::MenuItem& item);  // "chooseModel:"
  void upgradeModel();                                 // "upgradeModel"
  void switchModel(const ModelChoice& model);

  // ---- Model files and downloads ----
  void download(const ModelChoice& model);
  bool switchSource(const ModelChoice& model);
  void retryDownload(const ModelChoice& model, double after);
  void showDiskFull(const ModelChoice& model);
  // What a downloader's onFinish runs (main thread).
  void downloadFinished(const std::shared_ptr<ModelDownloader>& from, const ModelChoice& model,
                        const std::filesystem::path& destination, const std::string& label,
                        const ModelDownloadOutcome& outcome);

  // ---- Model server supervision and speed check ----
  // The only writer of modelState; `text` replaces the state's own text.
  void setState(const ModelState& state, const std::optional<std::string>& text = std::nullopt);
  // Starts llama-server with the current model's file, or downloads the file first.
  void startModel();
  // Clears stray servers on our port, then launches llama-server with `modelFile`. Blocks the
  // main thread while strays end (about 3 s at most, then they are killed).
  void startServer(const std::filesystem::path& modelFile);
  // Terminates `server`, kills it after 3 s of grace, and waits for its end.
  void stopServer();
  // Whether any process matches the server pattern of our port (pgrep -f).
  bool serverStillRunning();
  // The 2 s health poll: 503 means loading, 200 ready (the first 200 runs the owed speed check).
  void checkHealth();
  // Times one request of ten sentences when a measurement is owed ("speedCheckPending").
  void runSpeedCheckIfPending();
  // The measurement's end (main queue): records it and steps down from a slow model.
  void finishSpeedCheck(const ModelChoice& model, bool ok, double perSentence);

  // ---- Status server ----
  // Launch step 14: makes `statusServer` with a handler that holds the delegate weakly (404 "{}"
  // once it is gone) and starts it.
  void startStatusServer();
  // The routes: GET "/status" or "/", GET "/models", POST "/model"; anything else 404 "{}".
  StatusResponse answerStatusRequest(const StatusRequest& request);
  // The status object: "model", "state", and while downloading "received", "total", "paused".
  std::string statusJSON();
  // The offered entries with their fit and whether they are on disk, "current", "memoryGB".
  std::string modelsJSON();

  // ---- Every-app mode control ----
  // Launch step 17 and the toggle: starts the mode when its setting (or the probe setting) is
  // on and it is not running.
  void startEveryApp();
  // Stops the mode's objects and releases them.
  void stopEveryApp();
  void toggleEveryApp();  // "toggleEveryApp"
  // "everyApp", else the older "everyAppCheck".
  bool everyAppOn() const;
  // The one-time welcome alert, 1.5 s later.
  void offerEveryAppWelcome();
  void allowAccessibilityFromMenu();  // "allowAccessibilityFromMenu"
  void openAccessibilitySettings();
  struct QuickActionsSettings {
    bool enabled = true;
    std::vector<std::string> offApps;
  };
  // From the runtime's copy of the extension storage (an empty one without a runtime).
  QuickActionsSettings quickActionsSettings() const;
  // Each time the status menu opens.
  void refreshQuickActionsItems(platform::appkit::Menu& menu);
  void toggleQuickActions();                                      // "toggleQuickActions"
  void turnQuickActionsBackOn(platform::appkit::MenuItem& item);  // "turnQuickActionsBackOn:"

  // ---- Status menu, settings, updates and about ----
  // The main menu (About, Check for Updates, Quit); called again once the updater exists.
  void setUpMainMenu();
  // The status item and its menu; the delegate is the menu's delegate.
  void setUpMenu();
  // The status menu opens: check marks and the allow row follow the settings of the moment.
  void menuWillOpen(platform::appkit::Menu& menu);
  // The check marks of the settings rows and the allow row as the settings are now: when the
  // menu is built, when it opens and after each of its actions, so a panel that shows the menu
  // (open or not) always has them true.
  void refreshMenuStates();
  // The status button's look: dimmed while starting, progress or "!" in its title, tooltip,
  // the update badge.
  void refreshStatusButton();
  // `progressView`, made on first use.
  std::shared_ptr<DownloadProgressView> ensureProgressView();
  // The icon with a red dot in its lower right corner inside a transparent ring.
  static std::shared_ptr<platform::appkit::Image> badged(
      const std::shared_ptr<platform::appkit::Image>& icon);
  // 0.42 -> "42%" in the bundle's first preferred localisation.
  static std::string formatPercent(double x);
  // The website: the localised address when it is https, else the "website" setting; empty
  // when neither is set (then there is no website row and no privacy button).
  std::string websiteAddress() const;

  // Menu actions of the settings and service rows.
  void toggleOpenAtStart();                                  // "toggleOpenAtStart"
  void toggleAutoUpdate();                                   // "toggleAutoUpdate"
  void toggleUsageStats();                                   // "toggleUsageStats"
  void showUsageStatsInfo();                                 // "showUsageStatsInfo"
  void restartToUpdate();                                    // "restartToUpdate"
  void showAbout();                                          // "showAbout"
  void openWebsite();                                        // "openWebsite"
  void showLog();                                            // "showLog"
  void checkForUpdates(platform::appkit::MenuItem& sender);  // "checkForUpdates:"
  void quit(platform::appkit::MenuItem& sender);             // "quit:"

  // Launch step 12: the updater, when the update feed and its key are set.
  void startUpdater();
  bool updaterAutomaticallyDownloads() const;
  // The restart row with this version text, and the badge.
  void showUpdateReady(const std::string& text);
  // The update framework's delegate calls (through UpdaterController's forwarder).
  void updaterDidFindValidUpdate(const platform::services::UpdateItem& item);
  bool updaterWillInstallUpdateOnQuit(const platform::services::UpdateItem& item,
                                      std::function<void()> installNow);
  void updaterWillInstallUpdate(const platform::services::UpdateItem& item);
  void updaterDidAbortWithError(const platform::foundation::Error& error);
  static std::string formatUpdateDisplayVersion(const platform::services::UpdateItem& update,
                                                std::string& bundleDisplayVersion,
                                                const std::string& bundleVersion);
  static std::string formatBundleDisplayVersion(const std::string& bundleDisplayVersion,
                                                const std::string& bundleVersion);

  // ---- Crash reports, move to Applications, app window ----
  // Launch step 10: from macOS 12 the crash reports subscribe to the system's diagnostic
  // payloads; below it the unclean-exit check runs with the bundle's "CFBundleVersion" ("?").
  void startCrashReports();
  // Launch step 2: whether the application runs from a mounted disk image (or from a
  // translocated copy of one that is still mounted), and the offer to move it, which ends the
  // process whatever the answer.
  bool runsFromDiskImage();
  // The mounted disk-image volume holding this application, if any.
  std::optional<std::filesystem::path> diskImageVolume();
  void offerMove();
  // Copies the bundle into the install folder and starts the finishing script; true when the
  // script was started. Blocks while older running copies quit (up to 5 s each).
  bool moveToApplications();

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
