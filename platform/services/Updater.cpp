/*
 * Runs an update check from the feed to an update ready to install. cycle() fetches the feed,
 * picks the highest version above the running one and passes it to found(), which decides whether
 * downloadAndStage() follows; errors and a feed with nothing newer go to abort(). busy_ admits one
 * cycle at a time and is cleared when the cycle aborts, is declined or finishes its download.
 * Source callbacks hold the updater weakly and do nothing once it is gone. The source, the driver
 * records and the responder are globals guarded by gMutex.
 */
#include "platform/services/Updater.h"

#include <mutex>
#include <utility>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"

namespace platform::services {
namespace pf = platform::foundation;

namespace {

constexpr std::int64_t kAppcastError = 2;

// No feed exists on this system: every check ends saying so.
class NoUpdateSource : public UpdateSource {
 public:
  void fetchFeed(const std::string&,
                 std::function<void(std::vector<UpdateItem>, std::optional<pf::Error>)> done) override {
    done({}, pf::Error{UpdaterErrorDomain, UpdaterNoSourceError,
                       "No update source is available on this system.", nullptr});
  }
  void download(const UpdateItem&, const std::string&,
                std::function<void(std::optional<pf::Error>)> done) override {
    done(pf::Error{UpdaterErrorDomain, UpdaterNoSourceError, "No update source is available on this system.",
                   nullptr});
  }
  void install(const UpdateItem&, bool) override {}
};

std::mutex gMutex;
std::shared_ptr<UpdateSource> gSource;
std::vector<UserDriverRecord> gRecords;
std::function<bool(const UpdateItem&, const std::string&)> gResponder;

std::shared_ptr<UpdateSource> source() {
  std::lock_guard lock(gMutex);
  if (!gSource) gSource = std::make_shared<NoUpdateSource>();
  return gSource;
}

void note(UserDriverRecord::Kind kind, std::string text) {
  std::lock_guard lock(gMutex);
  gRecords.push_back(UserDriverRecord{kind, std::move(text)});
}

std::string infoText(const char* key) {
  // A missing key or a value that is not a string reads as empty text.
  const pf::Value* v = pf::Bundle::main().objectForInfoDictionaryKey(key);
  return v && v->asString() ? *v->asString() : std::string();
}

// An error of the source, in the framework's domain with the source's error underneath.
pf::Error wrapped(const pf::Error& error, std::int64_t code, const std::string& what) {
  // An error already in the updater's domain keeps its own code, so the default source's
  // UpdaterNoSourceError reaches the delegate unchanged.
  if (error.domain == UpdaterErrorDomain) return error;
  return pf::Error{UpdaterErrorDomain, code, what + ": " + error.description,
                   std::make_shared<pf::Error>(error)};
}

}  // namespace

void setUpdateSource(std::shared_ptr<UpdateSource> replacement) {
  std::lock_guard lock(gMutex);
  gSource = std::move(replacement);
}

std::vector<UserDriverRecord> takeUserDriverRecords() {
  std::lock_guard lock(gMutex);
  // The exchange empties the list as it returns it, so each record is handed out once.
  return std::exchange(gRecords, {});
}

void setUpdateWindowResponder(std::function<bool(const UpdateItem&, const std::string&)> responder) {
  std::lock_guard lock(gMutex);
  gResponder = std::move(responder);
}

// Reads one number from each text per round, with runs of other characters ending a part. For
// "18.10" and "18.4" the first round compares 18 with 18 and the second 10 with 4, giving 1. A
// text that has run out yields 0, so "1.2" equals "1.2.0".
int compareVersions(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    auto part = [](const std::string& s, std::size_t& k) {
      unsigned long long v = 0;
      // The bound keeps the value from overflowing: a part takes at most 13 significant digits,
      // and those left over are read as the next part.
      while (k < s.size() && s[k] >= '0' && s[k] <= '9' && v < 1'000'000'000'000ULL)
        v = v * 10 + (s[k++] - '0');
      while (k < s.size() && (s[k] < '0' || s[k] > '9')) ++k;
      return v;
    };
    auto x = part(a, i), y = part(b, j);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool Updater::automaticallyDownloadsUpdates() const {
  return pf::UserDefaults::standard().boolForKey("UpdaterAutomaticallyDownloadsUpdates");
}

void Updater::setAutomaticallyDownloadsUpdates(bool on) {
  pf::UserDefaults::standard().set("UpdaterAutomaticallyDownloadsUpdates", on);
}

bool Updater::automaticallyChecksForUpdates() const {
  auto v = pf::UserDefaults::standard().object("UpdaterAutomaticallyChecksForUpdates");
  // On unless a stored boolean says otherwise; a missing value or one of another type counts as
  // on.
  return !v || !v->isBool() || *v->asBool();
}

void Updater::checkForUpdates() { cycle(true); }
void Updater::checkForUpdatesInBackground() { cycle(false); }

void Updater::cycle(bool userInitiated) {
  // A check asked for during another one is dropped, not queued.
  if (busy_) return;
  busy_ = true;
  if (userInitiated) note(UserDriverRecord::Kind::checking, "");
  std::weak_ptr<Updater> weak = self_;
  source()->fetchFeed(
      feedURL_, [weak, userInitiated](std::vector<UpdateItem> items, std::optional<pf::Error> error) {
        pf::mainAsync([weak, userInitiated, items = std::move(items), error = std::move(error)] {
          auto self = weak.lock();
          if (!self) return;
          if (error) {
            self->abort(wrapped(*error, kAppcastError, "The update feed could not be read"));
            return;
          }
          std::string running = infoText("CFBundleVersion");
          // `best` points into the list this closure owns, so downloadAndStage() copies the item
          // for its own callbacks. The comparison is strict, so the earlier of two equal versions
          // stays. With 41 running and 42, 44 and 43 offered, it moves from 42 to 44 and remains
          // there.
          const UpdateItem* best = nullptr;
          for (const auto& item : items)
            if (compareVersions(item.versionString, running) > 0 &&
                (!best || compareVersions(item.versionString, best->versionString) > 0))
              best = &item;
          if (!best) {
            if (userInitiated) note(UserDriverRecord::Kind::upToDate, infoText("CFBundleShortVersionString"));
            self->abort(pf::Error{UpdaterErrorDomain, UpdaterNoUpdateError, "You're up to date!", nullptr});
            return;
          }
          self->found(*best, userInitiated);
        });
      });
}

void Updater::found(const UpdateItem& item, bool userInitiated) {
  if (auto delegate = delegate_.lock()) delegate->updaterDidFindValidUpdate(*this, item);
  std::string shown = item.displayVersionString;
  if (auto driver = userDriverDelegate_.lock())
    if (auto display = driver->standardUserDriverRequestsVersionDisplayer()) {
      // A named local, because the formatter takes this text by non-const reference; changes made
      // to it are not used.
      std::string own = infoText("CFBundleShortVersionString");
      shown = display->formatUpdateDisplayVersion(item, own, infoText("CFBundleVersion"));
    }
  // The stored setting decides for background checks only. After a user's check the responder's
  // answer replaces it, and no responder means no.
  bool install = automaticallyDownloadsUpdates();
  if (userInitiated) {
    note(UserDriverRecord::Kind::updateFound, shown);
    std::function<bool(const UpdateItem&, const std::string&)> responder;
    {
      // The responder is copied out and called without the lock, since it may call functions here
      // that take the same non-recursive mutex.
      std::lock_guard lock(gMutex);
      responder = gResponder;
    }
    install = responder && responder(item, shown);
  }
  if (!install) {
    // Declining ends the cycle without abort(), so the delegate has heard of the update but gets
    // no error.
    busy_ = false;
    return;
  }
  downloadAndStage(item);
}

void Updater::downloadAndStage(const UpdateItem& item) {
  std::weak_ptr<Updater> weak = self_;
  // The callbacks keep this source, so the one that downloaded the item also installs it, even if
  // setUpdateSource() has put another in place since.
  auto from = source();
  from->download(item, publicKey_, [weak, item, from](std::optional<pf::Error> error) {
    pf::mainAsync([weak, item, from, error] {
      auto self = weak.lock();
      if (!self) return;
      if (error) {
        self->abort(wrapped(*error, UpdaterDownloadError, "The update could not be downloaded"));
        return;
      }
      self->busy_ = false;
      // Holds its own copies of the item and the source, so the delegate may keep it and call it
      // long after this callback; once the updater is gone it does nothing.
      std::function<void()> installNow = [weak, item, from] {
        auto updater = weak.lock();
        if (!updater) return;
        if (auto delegate = updater->delegate_.lock()) delegate->updaterWillInstallUpdate(*updater, item);
        from->install(item, true);
      };
      if (auto delegate = self->delegate_.lock())
        delegate->updaterWillInstallUpdateOnQuit(*self, item, installNow);
    });
  });
}

void Updater::abort(const pf::Error& error) {
  // Cleared before the delegate is called, so the delegate can start a new check from its
  // callback.
  busy_ = false;
  // Having nothing new is not recorded as an error. The domain is compared as well as the code,
  // since another domain may use the same number.
  if (error.code != UpdaterNoUpdateError || error.domain != UpdaterErrorDomain)
    note(UserDriverRecord::Kind::error, error.description);
  if (auto delegate = delegate_.lock()) delegate->updaterDidAbortWithError(*this, error);
}

StandardUpdaterController::StandardUpdaterController(bool startingUpdater,
                                                     std::weak_ptr<UpdaterDelegate> updaterDelegate,
                                                     std::weak_ptr<UserDriverDelegate> userDriverDelegate,
                                                     std::optional<std::string> feedURL,
                                                     std::optional<std::string> publicKey)
    : updater_(std::make_shared<Updater>()) {
  // Must be set before the first check: cycle() copies it, and with an empty pointer the callbacks
  // would return early and leave busy_ set.
  updater_->self_ = updater_;
  updater_->delegate_ = std::move(updaterDelegate);
  updater_->userDriverDelegate_ = std::move(userDriverDelegate);
  // A given value replaces the bundle's even when it is an empty string.
  updater_->feedURL_ = feedURL ? *feedURL : infoText(UpdaterFeedURLKey);
  updater_->publicKey_ = publicKey ? *publicKey : infoText(UpdaterPublicKeyKey);
  if (startingUpdater) startUpdater();
}

StandardUpdaterController::~StandardUpdaterController() {
  // The member is a shared_ptr to void, so it is cast back to a timer before it can be stopped.
  if (timer_) std::static_pointer_cast<pf::Timer>(timer_)->invalidate();
}

void StandardUpdaterController::startUpdater() {
  // A second call keeps the running timer. With automatic checks off no timer is made and
  // started() stays false; the setting is read here, not at each tick.
  if (timer_ || !updater_->automaticallyChecksForUpdates()) return;
  std::weak_ptr<Updater> weak = updater_;
  timer_ = pf::clock().scheduledTimer(Updater::updateCheckInterval, true, [weak] {
    if (auto updater = weak.lock()) updater->checkForUpdatesInBackground();
  });
}

void StandardUpdaterController::checkForUpdates() { updater_->checkForUpdates(); }

}  // namespace platform::services
