#pragma once
// Software updates: a standard updater controller with an updater delegate and a user-driver
// delegate. Where updates come from is an UpdateSource (the feed reader, downloader and
// installer); no update feed exists on this system, so the default source has none and every
// check ends with an error that says so. Tests and demos install a source of their own.
//
// Main thread only. Callbacks of a source may come from any thread; the updater takes them
// back to the main queue.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace platform::services {

// The framework's error domain and short name (the prefix of reported codes).
inline constexpr const char* UpdaterErrorDomain = "UpdaterErrorDomain";
inline constexpr const char* UpdaterShortName = "updater";
inline constexpr std::int64_t UpdaterNoUpdateError = 1001;
inline constexpr std::int64_t UpdaterNoSourceError = 2001;
inline constexpr std::int64_t UpdaterDownloadError = 3001;
inline constexpr std::int64_t UpdaterSignatureError = 3002;
inline constexpr std::int64_t UpdaterInstallationError = 4005;
inline constexpr std::int64_t UpdaterInstallationCanceledError = 4007;
inline constexpr std::int64_t UpdaterInstallationAuthorizeLaterError = 4008;

// The information-dictionary keys the application must carry for updates.
inline constexpr const char* UpdaterFeedURLKey = "UpdaterFeedURL";
inline constexpr const char* UpdaterPublicKeyKey = "UpdaterPublicKey";

// One update the feed offers.
struct UpdateItem {
  std::string versionString;         // the build number, compared with CFBundleVersion
  std::string displayVersionString;  // the marketing version
  std::string downloadURL;
  std::string signature;  // checked by the source against the public key before installing
  friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

class Updater;

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  virtual void updaterDidFindValidUpdate(Updater& updater, const UpdateItem& item) {}
  // The update is downloaded and will install when the application quits. Answering true
  // means the application offers the installation itself and calls `installNow` when the user
  // wants it now.
  virtual bool updaterWillInstallUpdateOnQuit(Updater& updater, const UpdateItem& item,
                                              std::function<void()> installNow) {
    return false;
  }
  virtual void updaterWillInstallUpdate(Updater& updater, const UpdateItem& item) {}
  // The update cycle ended with an error (UpdaterNoUpdateError when there was nothing new).
  virtual void updaterDidAbortWithError(Updater& updater, const foundation::Error& error) {}
};

// Formats the versions the user driver shows.
class VersionDisplay {
 public:
  virtual ~VersionDisplay() = default;
  virtual std::string formatUpdateDisplayVersion(const UpdateItem& update, std::string& bundleDisplayVersion,
                                                 const std::string& bundleVersion) = 0;
  virtual std::string formatBundleDisplayVersion(const std::string& bundleDisplayVersion,
                                                 const std::string& bundleVersion,
                                                 const UpdateItem* matchingUpdate) = 0;
};

class UserDriverDelegate {
 public:
  virtual ~UserDriverDelegate() = default;
  virtual std::shared_ptr<VersionDisplay> standardUserDriverRequestsVersionDisplayer() { return nullptr; }
};

// Where updates come from.
class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // The items the feed at `feedURL` offers, or the error that kept it from being read.
  virtual void fetchFeed(
      const std::string& feedURL,
      std::function<void(std::vector<UpdateItem>, std::optional<foundation::Error>)> done) = 0;
  // Downloads the item and checks its signature with `publicKey`; the error when either fails.
  virtual void download(const UpdateItem& item, const std::string& publicKey,
                        std::function<void(std::optional<foundation::Error>)> done) = 0;
  // Installs a downloaded item, then starts the new version when `relaunch`.
  virtual void install(const UpdateItem& item, bool relaunch) = 0;
};
// Empty: the default source, which has no feed.
void setUpdateSource(std::shared_ptr<UpdateSource> source);

// What the standard user driver showed (its windows), for tests and the demo log.
struct UserDriverRecord {
  enum class Kind { checking, upToDate, updateFound, error } kind;
  std::string text;  // the version shown, or the error's description
};
std::vector<UserDriverRecord> takeUserDriverRecords();
// Who answers the update window of a user-initiated check; true installs (at quit), false is
// "later". Without one nobody answers and nothing is installed.
void setUpdateWindowResponder(
    std::function<bool(const UpdateItem&, const std::string& shownVersion)> responder);

class Updater {
 public:
  // Stored in the user defaults ("UpdaterAutomaticallyDownloadsUpdates", off by default).
  bool automaticallyDownloadsUpdates() const;
  void setAutomaticallyDownloadsUpdates(bool on);
  // Daily background checks ("UpdaterAutomaticallyChecksForUpdates", on by default).
  bool automaticallyChecksForUpdates() const;
  static constexpr double updateCheckInterval = 86400;

  // A check the user asked for: the user driver shows what it finds.
  void checkForUpdates();
  // A quiet check: found updates are downloaded when automatic downloads are on.
  void checkForUpdatesInBackground();
  bool sessionInProgress() const { return busy_; }

 private:
  friend class StandardUpdaterController;
  void cycle(bool userInitiated);
  void found(const UpdateItem& item, bool userInitiated);
  void downloadAndStage(const UpdateItem& item);
  void abort(const foundation::Error& error);

  std::weak_ptr<UpdaterDelegate> delegate_;
  std::weak_ptr<UserDriverDelegate> userDriverDelegate_;
  std::string feedURL_;
  std::string publicKey_;
  bool busy_ = false;
  std::weak_ptr<Updater> self_;
};

class StandardUpdaterController {
 public:
  // Reads the feed and key from the main bundle's information dictionary (`feedURL` and
  // `publicKey` replace them when given). Delegates are held weakly.
  StandardUpdaterController(bool startingUpdater, std::weak_ptr<UpdaterDelegate> updaterDelegate,
                            std::weak_ptr<UserDriverDelegate> userDriverDelegate,
                            std::optional<std::string> feedURL = std::nullopt,
                            std::optional<std::string> publicKey = std::nullopt);
  ~StandardUpdaterController();

  Updater& updater() { return *updater_; }
  // Starts the scheduled background checks.
  void startUpdater();
  bool started() const { return static_cast<bool>(timer_); }
  // checkForUpdates(_:), the menu's action.
  void checkForUpdates();

 private:
  std::shared_ptr<Updater> updater_;
  std::shared_ptr<void> timer_;
};

// Compares two version texts part by part numerically ("18.10" > "18.4"); -1, 0 or 1.
int compareVersions(const std::string& a, const std::string& b);

}  // namespace platform::services
