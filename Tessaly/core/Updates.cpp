// Updates: starting the updater, the check and the automatic-download toggle, and the
// application's answers to the update framework: what it found, the installation waiting for
// quit (the restart row and the badge), the failures worth reporting and the versions shown.
#include "core/Updates.h"

#include "AppDelegate.h"
#include "core/ErrorReports.h"
#include "core/Localization.h"
#include "core/Settings.h"
#include "core/UsageEvents.h"
#include "platform/foundation/UserDefaults.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace services = platform::services;

namespace {
pf::UserDefaults& defaults() { return pf::UserDefaults::standard(); }

// The "from" of a menu action: the item's represented object when it is text.
std::string fromOf(const platform::appkit::MenuItem& sender) {
  // Items without a text object count as coming from the menu bar.
  if (const std::string* from = sender.representedObject.asString()) return *from;
  return "menu_bar";
}
}  // namespace

// Takes the framework's callbacks and passes them to the application delegate, so that the
// delegate need not implement the framework's interfaces. The delegate is held weakly: once it is
// gone, notifications are dropped. The object must be owned by a shared_ptr, because it hands
// itself out as the version displayer through shared_from_this.
class UpdaterController::Forwarder : public services::UpdaterDelegate,
                                     public services::UserDriverDelegate,
                                     public services::VersionDisplay,
                                     public std::enable_shared_from_this<Forwarder> {
 public:
  explicit Forwarder(std::weak_ptr<AppDelegate> delegate) : delegate_(std::move(delegate)) {}

  void updaterDidFindValidUpdate(services::Updater&, const services::UpdateItem& item) override {
    if (auto d = delegate_.lock()) d->updaterDidFindValidUpdate(item);
  }
  bool updaterWillInstallUpdateOnQuit(services::Updater&, const services::UpdateItem& item,
                                      std::function<void()> installNow) override {
    auto d = delegate_.lock();
    // With no delegate left the answer is false and the install block is not kept.
    return d && d->updaterWillInstallUpdateOnQuit(item, std::move(installNow));
  }
  void updaterWillInstallUpdate(services::Updater&, const services::UpdateItem& item) override {
    if (auto d = delegate_.lock()) d->updaterWillInstallUpdate(item);
  }
  void updaterDidAbortWithError(services::Updater&, const pf::Error& error) override {
    if (auto d = delegate_.lock()) d->updaterDidAbortWithError(error);
  }
  std::shared_ptr<services::VersionDisplay> standardUserDriverRequestsVersionDisplayer() override {
    return shared_from_this();
  }
  std::string formatUpdateDisplayVersion(const services::UpdateItem& update,
                                         std::string& bundleDisplayVersion,
                                         const std::string& bundleVersion) override {
    return AppDelegate::formatUpdateDisplayVersion(update, bundleDisplayVersion, bundleVersion);
  }
  std::string formatBundleDisplayVersion(const std::string& bundleDisplayVersion,
                                         const std::string& bundleVersion,
                                         const services::UpdateItem*) override {
    return AppDelegate::formatBundleDisplayVersion(bundleDisplayVersion, bundleVersion);
  }

 private:
  std::weak_ptr<AppDelegate> delegate_;
};

UpdaterController::UpdaterController(std::weak_ptr<AppDelegate> delegate, std::string feedURL,
                                     std::string publicKey)
    : forwarder_(std::make_shared<Forwarder>(std::move(delegate))) {
  // The same forwarder is passed twice, once for each delegate role. It is created in the
  // initializer list, so it exists before the controller that uses it.
  controller_ = std::make_unique<services::StandardUpdaterController>(
      true, forwarder_, forwarder_, std::move(feedURL), std::move(publicKey));
}

void AppDelegate::startUpdater() {
  // A repeated call keeps the existing updater. If the feed or the key is empty none is created,
  // and the methods below treat the null pointer as updates being unavailable.
  if (updater) return;
  std::string feed = settings::updateFeedURL();
  std::string key = settings::updatePublicKey();
  if (feed.empty() || key.empty()) return;
  updater = std::make_shared<UpdaterController>(weakSelf(), feed, key);
}

bool AppDelegate::updaterAutomaticallyDownloads() const {
  return updater && updater->updater().automaticallyDownloadsUpdates();
}

void AppDelegate::checkForUpdates(platform::appkit::MenuItem& sender) {
  // The click is recorded and the application activated even when there is no updater; only the
  // check itself is skipped.
  record("app_update_check_clicked", {{"from", fromOf(sender)}});
  platform::appkit::Application::shared().activate();
  if (updater) updater->controller().checkForUpdates();
}

void AppDelegate::toggleAutoUpdate() {
  if (!updater) return;
  auto& u = updater->updater();
  u.setAutomaticallyDownloadsUpdates(!u.automaticallyDownloadsUpdates());
  // The value is read back after the change, so the event reports what the updater now holds and
  // not what was asked of it.
  record("app_auto_update_toggled", {{"enabled", u.automaticallyDownloadsUpdates()}});
}

void AppDelegate::updaterDidFindValidUpdate(const services::UpdateItem& item) {
  // Reports a build once, even across launches, by remembering the last one in the defaults. Only
  // one is remembered: finding builds 120, 121 and 120 again gives three events. The comparison
  // uses the build and not the display version, so two builds sharing a display version are
  // reported separately.
  if (defaults().stringForKey("updateFoundReported") == item.versionString) return;
  defaults().set("updateFoundReported", item.versionString);
  record("app_update_found", {{"from", appVersion()}, {"to", item.displayVersionString}});
}

bool AppDelegate::updaterWillInstallUpdateOnQuit(const services::UpdateItem& item,
                                                 std::function<void()> installNow) {
  // Kept for restartToUpdate, and stored before the row is shown so that a click always finds it.
  // A later update replaces both the block and the title. Display version 2.1 with build 210 shows
  // as "v2.1 (210)".
  installUpdateNow = std::move(installNow);
  showUpdateReady("v" + item.displayVersionString + " (" + item.versionString + ")");
  return true;
}

void AppDelegate::updaterWillInstallUpdate(const services::UpdateItem& item) {
  // Goes into the defaults because memory is lost when the installation replaces the running
  // application.
  defaults().set("pendingUpdate", pf::Object{{"from", appVersion()}, {"build", item.versionString}});
}

void AppDelegate::updaterDidAbortWithError(const pf::Error& error) {
  // Finding nothing new, cancelling and postponing the installation are normal outcomes, so they
  // are not reported as errors.
  if (error.domain == services::UpdaterErrorDomain &&
      (error.code == services::UpdaterNoUpdateError ||
       error.code == services::UpdaterInstallationCanceledError ||
       error.code == services::UpdaterInstallationAuthorizeLaterError))
    return;
  if (error.domain == pf::NSCocoaErrorDomain && error.code == 3072) return;  // the user cancelled
  const pf::Error* underlying = error.underlying.get();
  // A network error may be the error itself or sit one level below it; deeper levels are not
  // searched. The outer error is tried first.
  const pf::Error* urlError = error.domain == pf::NSURLErrorDomain                       ? &error
                              : underlying && underlying->domain == pf::NSURLErrorDomain ? underlying
                                                                                         : nullptr;
  // Being offline is not an update failure. The error is rebuilt from its code alone, so direct
  // and wrapped network errors are classified the same way.
  if (urlError && urlErrorCode(pf::Error::url(urlError->code, "")) == "offline") return;
  // An updater error with code 2001 becomes the short name followed by "_2001". Errors from other
  // domains share the code "unknown" and are told apart by their description.
  std::string code = error.domain == services::UpdaterErrorDomain
                         ? std::string(services::UpdaterShortName) + "_" + std::to_string(error.code)
                         : "unknown";
  pf::Object context{{"version", appVersion()}};
  // Added only for a wrapped network error, so a report can carry the updater's code and the
  // network cause side by side.
  if (underlying && underlying->domain == pf::NSURLErrorDomain) context["url_error"] = underlying->code;
  reportError("app_update", "update", code, context, error.localizedDescription(), nullptr);
}

std::string AppDelegate::formatUpdateDisplayVersion(const services::UpdateItem& update,
                                                    std::string& bundleDisplayVersion,
                                                    const std::string& bundleVersion) {
  // This parameter is both input and output: "2.0" with build "200" becomes "2.0 (200)" in place,
  // while the update's own text, such as "2.1 (210)", is returned. Passing the same string again
  // would append the build twice.
  bundleDisplayVersion = bundleDisplayVersion + " (" + bundleVersion + ")";
  return update.displayVersionString + " (" + update.versionString + ")";
}

std::string AppDelegate::formatBundleDisplayVersion(const std::string& bundleDisplayVersion,
                                                    const std::string& bundleVersion) {
  return bundleDisplayVersion + " (" + bundleVersion + ")";
}

void AppDelegate::showUpdateReady(const std::string& text) {
  // The menu row may not exist yet; the status button is refreshed either way.
  if (restartItem) {
    restartItem->title = L("safari_app_restart_to_update", {text});
    restartItem->hidden = false;
  }
  refreshStatusButton();
}

void AppDelegate::restartToUpdate() {
  if (!installUpdateNow) return;
  // Recorded before installing, since the installation may end the process.
  record("app_update_restart_clicked");
  // Runs a copy, so the callable stays alive even if installUpdateNow is replaced during the call.
  // The stored block is not cleared, so the row can be used again if the application keeps
  // running.
  auto install = installUpdateNow;
  install();
}

}  // namespace tessaly
