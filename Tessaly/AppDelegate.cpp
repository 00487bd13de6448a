/*
 * Carries the application from launch to exit: it notes how the process was started, runs the
 * numbered launch steps, stops the running parts at termination, and answers links and reopen
 * requests. The will-finish callback turns the launch event into two flags, which the launch
 * sequence and the link handler put in their usage records. The order of the launch steps matters,
 * because later ones read what earlier ones set, such as the log path appLog needs. The error sink
 * and the health timer hold the delegate weakly, so they do nothing once it is gone.
 */
#include "AppDelegate.h"

#include "core/ErrorReports.h"
#include "core/ModelDownloader.h"
#include "core/ModelServer.h"
#include "core/StatusServer.h"
#include "core/UsageEvents.h"
#include "every-app-mode/EveryAppModeObjects.h"
#include "every-app/EveryAppEngine.h"
#include "every-app/FocusedField.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/URLComponents.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/services/LoginItem.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace appkit = platform::appkit;

namespace {
// The patch number is fixed at 0, so atLeast(13) asks for 13.0.0 or later.
bool atLeast(int major, int minor = 0) {
  return pf::ProcessInfo::processInfo().isOperatingSystemAtLeast({major, minor, 0});
}
pf::UserDefaults& defaults() { return pf::UserDefaults::standard(); }
}  // namespace

AppDelegate::AppDelegate() = default;
AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationWillFinishLaunching() {
  auto event = appkit::Application::shared().currentAppleEvent();
  if (!event) {
    launchedAtLogin = false;
    launchedFromLink = false;
    return;
  }
  // An open-application event ("oapp") marked "lgit" is a start as a login item, and "GURL" is the
  // event that carries a link. One event has one ID, so at most one flag becomes true.
  launchedAtLogin = event->eventID == "oapp" && event->propertyData == "lgit";
  launchedFromLink = event->eventID == "GURL";
}

void AppDelegate::applicationDidFinishLaunching() {
  setUpMainMenu();                              // 1
  // Returning here leaves the rest undone: no log file, status server, model or health timer
  // exists while the move is offered.
  if (runsFromDiskImage()) return offerMove();  // 2. ends the process

  // 3. The Logs folder and the model log's place.
  auto logs = pf::userLogsDirectory();
  pf::files::createDirectory(logs, true);
  logURL = logs / "Tessaly-model.log";

  chooseInitialModel();                          // 4
  openAtStartByDefault();                        // 5
  // Emptied before the sink is installed and the model starts, since doing it later would erase
  // lines of this run.
  pf::files::writeAtomically(*logURL, "");       // 6. emptied at every launch
  std::weak_ptr<AppDelegate> weak = weakSelf();  // 7
  setErrorLogSink([weak](const std::string& line) {
    if (auto self = weak.lock()) self->appLog(line);
  });
  defaults().set("usageStatsNoticeShown", true);  // 8
  // The version test comes first because SMAppService exists only from macOS 13; on older systems
  // the status is not asked.
  bool openAtStart = atLeast(13) && platform::services::SMAppService::mainApp().status() ==
                                        platform::services::SMAppService::Status::enabled;
  record("app_launched", {{"at_login", launchedAtLogin}, {"open_at_start", openAtStart}});  // 9
  startCrashReports();                                                                      // 10
  recordInstalledUpdate();                                                                  // 11
  startUpdater();                                                                           // 12
  setUpMainMenu();                                                                          // 13
  setUpMenu();
  // Started ahead of the model, so a client can already ask for the state while the model
  // downloads or loads.
  startStatusServer();                                                                   // 14
  startModel();                                                                          // 15
  // A registered value is a fallback for a key with nothing stored, so a user who turned the mode
  // off keeps it off. It has to precede startEveryApp, which reads the setting.
  defaults().registerDefaults({{"everyApp", true}});                                     // 16
  startEveryApp();                                                                       // 17
  // The delegate owns this timer, so a strong capture would form a cycle and keep both alive.
  healthTimer = pf::clock().scheduledTimer(modelserver::kHealthInterval, true, [weak] {  // 18
    if (auto self = weak.lock()) self->checkHealth();
  });
}

void AppDelegate::applicationWillTerminate() {
  // Raised first, so code reached by the steps below already sees that the process is ending. The
  // null checks matter because a launch that ended at the disk-image offer made none of these
  // objects.
  stopping = true;                             // 1
  if (downloader) downloader->cancel();        // 2. the partial file stays
  if (retryWork) retryWork->cancel();          // 3
  if (healthTimer) healthTimer->invalidate();  // 4
  if (everyApp) everyApp->stop();              // 5
  stopEveryAppQuickActions(*this);             // 6
  stopEveryAppOverlays(*this);                 // 7
  if (runtime) runtime->stop();                // 8
  // A restore of the user's clipboard still owed after a fix would never run.
  FocusedField::givePasteboardBack();
  // No more answers about a model that is going away; the port is free again.
  if (statusServer) statusServer->stop();
  // The health timer is already invalidated, so no later poll meets a server that is on its way
  // out.
  stopServer();                           // 9
  // Comes last, so a shutdown that breaks off in an earlier step leaves the key as it was.
  defaults().removeObject("appRunning");  // 10
}

// Records the first link of our scheme and ignores the others; a batch without one changes
// nothing, not even launchedFromLink.
void AppDelegate::applicationOpenURLs(const std::vector<std::string>& urls) {
  const std::string* chosen = nullptr;
  for (const auto& url : urls) {
    auto colon = url.find(':');
    // Compares the whole text before the colon, case included: "lumora:x" matches with the colon
    // at 6, while "lumoras:x" does not.
    if (colon != std::string::npos && url.compare(0, colon, "lumora") == 0) {
      chosen = &url;
      break;
    }
  }
  if (!chosen) return;
  std::optional<std::string> from;
  if (auto components = pf::URLComponents::parse(*chosen); components && components->queryItems) {
    for (const auto& item : *components->queryItems) {
      // The first "from" item decides, even if more follow.
      if (item.name == "from") {
        from = item.value;
        break;
      }
    }
  }
  // Anything but exactly "safari", a missing value included, becomes "chrome", so free text from a
  // link never enters the usage record.
  std::string source = from == std::optional<std::string>("safari") ? "safari" : "chrome";
  record("app_opened_from_link", {{"from", source}, {"launched", launchedFromLink}});
  // Cleared after the first recorded link, so later links in the same run don't count as having
  // launched the app.
  launchedFromLink = false;
}

bool AppDelegate::applicationShouldHandleReopen(bool) {
  showAppWindow();
  return true;
}

void AppDelegate::openAtStartByDefault() {
  if (!atLeast(13)) return;
  // The login item the user kept on follows the copy that runs (a new copy moved into the
  // install folder, say), rather than starting one that may be gone.
  if (auto service = platform::services::SMAppService::mainApp(); service.startsAnotherCopy()) {
    pf::Error error;
    if (!service.registerService(&error))
      pf::systemLog("Couldn't turn on Open on System Start: " + error.localizedDescription());
  }
  // From here on runs once per user: the stored mark keeps later launches from turning the login
  // item on again after the user turned it off.
  if (defaults().boolForKey("openAtStartDefaultApplied")) return;
  // Set before the attempt, so a failed registration is logged but not tried again at the next
  // launch.
  defaults().set("openAtStartDefaultApplied", true);
  pf::Error error;
  if (!platform::services::SMAppService::mainApp().registerService(&error))
    pf::systemLog("Couldn't turn on Open on System Start: " + error.localizedDescription());
}

std::string AppDelegate::appVersion() const {
  const pf::Value* v = pf::Bundle::main().objectForInfoDictionaryKey("CFBundleShortVersionString");
  if (v && v->asString()) return *v->asString();
  return "unknown";
}

// Compares the build noted in "pendingUpdate" with the one now running. With a pending build of
// "120", a running "120" records the update as installed, while a running "119" is reported as not
// installed.
void AppDelegate::recordInstalledUpdate() {
  auto pending = defaults().object("pendingUpdate");
  if (!pending || !pending->asObject()) return;
  for (const auto& [key, value] : *pending->asObject())
    if (!value.isString()) return;  // not a map of texts: left as it is
  // Removed before the outcome is known, so each pending update is reported at one launch and not
  // again at the next.
  defaults().removeObject("pendingUpdate");
  auto build = pending->string("build");
  std::optional<std::string> running;
  if (const pf::Value* v = pf::Bundle::main().objectForInfoDictionaryKey("CFBundleVersion");
      v && v->asString())
    running = *v->asString();
  // A build missing on just one side also counts as a mismatch.
  if (build != running) {
    reportError("app_update", "install", "not_installed", {{"version", appVersion()}}, "", nullptr);
    return;
  }
  record("app_update_installed",
         {{"from", pending->string("from").value_or("unknown")}, {"to", appVersion()}});
}

void AppDelegate::appLog(const std::string& line) const {
  pf::systemLog(line);
  // Before launch step 3 there is no path yet, so such lines reach the system log alone; the same
  // holds when the file can't be opened.
  if (!logURL) return;
  // O_APPEND: this process's threads and the model server write the same file, and each
  // line must land whole at the end whatever the others do.
  auto handle = pf::FileHandle::forWriting(*logURL, /*append=*/true);
  if (!handle) return;
  handle->seekToEnd();
  // Joined first so that prefix, text and line end go out in one write; separate writes would let
  // another writer's text in between.
  handle->write("[app] " + line + "\n");
  handle->closeCompat();
}

}  // namespace tessaly
