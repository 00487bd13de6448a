// EveryAppEngine: construction, waiting for the permission, following the frontmost
// application, text requests, the focus poll, notifications and field changes.
#include "every-app/EveryAppEngine.h"

#include <algorithm>
#include <cctype>

#include "core/ErrorReports.h"
#include "platform/appkit/Workspace.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Text.h"

namespace tessaly {

using namespace platform::ax;
using platform::appkit::NSWorkspace;
using platform::appkit::NSWorkspaceApplicationKey;
using platform::appkit::NSWorkspaceDidActivateApplicationNotification;
using platform::foundation::clock;
using platform::foundation::formatInt;

namespace {

// In seconds. Requests are made on the main thread, so this is also how long one unanswered
// request can hold it.
constexpr double kMessagingTimeout = 0.5;
constexpr double kTrustPollInterval = 2.0;
constexpr double kFocusPollInterval = 1.0;
constexpr double kRetryDelay = 0.5;
// After time-outs the wait doubles from kRetryDelay up to this.
constexpr double kLongestBackoff = 8.0;
constexpr double kQuietPeriod = 0.3;
// Bounds two separate counters: the follow retries and the requests for text made since the last
// follow.
constexpr std::int64_t kMaxAttempts = 20;
const char* const kSafari = "com.apple.Safari";
const char* const kSafariWebApp = "com.apple.Safari.WebApp";
const char* const kCheckedByExtensionFrom = "18.4";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Safari itself must match exactly, while its web applications match by prefix because their
// identifiers go on after it. A plain Safari prefix would also take in Safari Technology Preview.
bool isSafari(std::string_view id) { return id == kSafari || startsWith(id, kSafariWebApp); }

std::string lowercased(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A request that failed only after waiting out the messaging time-out: the application is hung.
// A quick "cannot complete" comes from an application that is still getting ready.
bool waitedOut(AXError error, double since) {
  // Half the time-out, 0.25 s, parts the two cases: a failure after 0.45 s counts as hung, one
  // after 0.01 s does not. `since` has to be an uptime taken just before the request.
  return error == kAXErrorCannotComplete && clock().uptime() - since >= kMessagingTimeout / 2;
}

std::string outcome(AXError error) { return error == kAXErrorSuccess ? "ok" : "error " + formatInt(error); }

}  // namespace

// --- Tables -------------------------------------------------------------------------------------

const BundleIDSet& EVERY_APP_BROWSERS() {
  // An identifier added here is also skipped through EVERY_APP_SKIPPED, and follow() skips web
  // applications whose identifier starts with it. Safari is listed too, but follow() judges it by
  // version first.
  static const BundleIDSet table{"com.apple.Safari",
                                 "com.apple.SafariTechnologyPreview",
                                 "com.google.Chrome",
                                 "com.google.Chrome.beta",
                                 "com.google.Chrome.dev",
                                 "com.google.Chrome.canary",
                                 "org.chromium.Chromium",
                                 "com.microsoft.edgemac",
                                 "com.microsoft.edgemac.Beta",
                                 "com.microsoft.edgemac.Dev",
                                 "com.microsoft.edgemac.Canary",
                                 "company.thebrowser.Browser",
                                 "company.thebrowser.dia",
                                 "com.brave.Browser",
                                 "com.brave.Browser.beta",
                                 "com.brave.Browser.nightly",
                                 "com.operasoftware.Opera",
                                 "com.operasoftware.OperaGX",
                                 "com.vivaldi.Vivaldi",
                                 "com.kagi.kagimacOS",
                                 "org.mozilla.firefox",
                                 "org.mozilla.firefoxdeveloperedition",
                                 "org.mozilla.nightly",
                                 "app.zen-browser.zen",
                                 "net.waterfox.waterfox",
                                 "com.duckduckgo.macos.browser",
                                 "ru.yandex.desktop.yandex-browser",
                                 "org.torproject.torbrowser"};
  return table;
}

const BundleIDSet& EVERY_APP_SKIPPED() {
  static const BundleIDSet table = [] {
    // Copying through the function makes sure the browser table is built before this one,
    // whichever is asked for first.
    BundleIDSet t = EVERY_APP_BROWSERS();
    t.insert({"com.apple.Console",
              "com.apple.Terminal",
              "com.googlecode.iterm2",
              "dev.warp.Warp-Stable",
              "com.mitchellh.ghostty",
              "net.kovidgoyal.kitty",
              "io.alacritty",
              "co.zeit.hyper",
              "com.github.wez.wezterm",
              "com.apple.keychainaccess",
              "com.apple.loginwindow",
              "com.apple.SecurityAgent",
              "com.apple.Passwords",
              "com.1password.1password",
              "com.agilebits.onepassword7",
              "com.bitwarden.desktop",
              "com.microsoft.VSCode",
              "com.microsoft.VSCodeInsiders",
              "com.vscodium",
              "com.apple.dt.Xcode",
              "com.todesktop.230313mzl4w4u92",
              "com.exafunction.windsurf",
              "dev.zed.Zed",
              "dev.zed.Zed-Preview",
              "com.sublimetext.3",
              "com.sublimetext.4",
              "com.panic.Nova",
              "com.barebones.bbedit",
              "com.macromates.TextMate",
              "com.google.android.studio",
              "org.vim.MacVim",
              "org.gnu.Emacs",
              "com.apple.appkit.xpc.openAndSavePanelService"});
    return t;
  }();
  return table;
}

const std::vector<std::string>& EVERY_APP_SKIPPED_PREFIXES() {
  static const std::vector<std::string> table{"com.jetbrains."};
  return table;
}

const BundleIDSet& ENHANCED_UI_APPS() {
  static const BundleIDSet table{"com.apple.Pages", "com.apple.iWork.Pages"};
  return table;
}

// --- Versions -----------------------------------------------------------------------------------

int compareNumeric(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Leading zeros say nothing about the number's size.
      auto x = a.substr(i, ei - i), y = b.substr(j, ej - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      // With leading zeros gone, the longer run is the larger number, so 18.10 comes after 18.4.
      // Comparing text instead of converting it means a run of any length can't overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      // Runs of equal length order the same way as text and as numbers. Equal runs, such as 04 and
      // 4, let the comparison go on behind them.
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // All that was compared is equal, so the text with something left over is the larger: 18.4.1
  // comes after 18.4, and 18 before it.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::optional<std::string> installedSafariVersion() {
  auto url = NSWorkspace::shared().urlForApplication(kSafari);
  if (!url) return std::nullopt;
  platform::foundation::Bundle safari(*url);
  auto* version = safari.objectForInfoDictionaryKey("CFBundleShortVersionString");
  if (!version || !version->asString()) return std::nullopt;
  return *version->asString();
}

// --- Construction -----------------------------------------------------------------------------

EveryAppEngine::EveryAppEngine(bool probe, LogCallback log)
    : probe(probe), log(std::move(log)), systemWide(AXUIElementCreateSystemWide()) {
  // focusedElement() falls back to this element, and without a limit of its own such a request
  // could hold the main thread for the system's default wait.
  AXUIElementSetMessagingTimeout(systemWide, kMessagingTimeout);
}

EveryAppEngine::~EveryAppEngine() { release(); }

void EveryAppEngine::release() {
  if (trustTimer) trustTimer->invalidate();
  trustTimer.reset();
  if (focusPoll) focusPoll->invalidate();
  focusPoll.reset();
  NSWorkspace::shared().notificationCenter().removeObserver(this);
  // The observer's callbacks carry a plain pointer to this engine, so its source has to leave the
  // run loop before the engine is gone.
  if (observer) AXObserverRemoveRunLoopSource(observer);
  observer.reset();
  if (pending) pending->cancel();
  if (followRetry) followRetry->cancel();
}

// --- Start and stop -----------------------------------------------------------------------------

void EveryAppEngine::start() {
  // A second start while waiting would make a second permission poll.
  if (trustTimer) return;
  // The permission is looked up before anything is observed, because without it no other
  // application's elements can be read.
  if (AXIsProcessTrusted()) {
    log(std::string("[every-app] started (probe: ") + (probe ? "true" : "false") + ")");
    std::weak_ptr<EveryAppEngine> weak = weak_from_this();
    NSWorkspace::shared().notificationCenter().addObserver(
        this,
        [weak](const NSNotification& n) {
          if (auto self = weak.lock()) self->appActivated(n);
        },
        NSWorkspaceDidActivateApplicationNotification);
    // The notification tells of later switches; the application that is already in front has to be
    // followed by hand.
    if (auto front = NSWorkspace::shared().frontmostApplication()) follow(*front);
    return;
  }
  log("[every-app] waiting for the Accessibility permission");
  std::weak_ptr<EveryAppEngine> weak = weak_from_this();
  trustTimer = clock().scheduledTimer(kTrustPollInterval, true, [weak] {
    if (auto self = weak.lock()) self->trustTick();
  });
}

void EveryAppEngine::trustTick() {
  if (!AXIsProcessTrusted()) return;
  // The timer has to be gone before start() is called below, which returns at once while one is
  // set.
  if (trustTimer) trustTimer->invalidate();
  trustTimer.reset();
  // Runs before start(), so the owner learns of the permission before the first field can arrive.
  // The copy keeps the callback alive should the owner replace it meanwhile.
  if (auto trusted = onTrusted) trusted();
  start();
}

void EveryAppEngine::stop() {
  linesWalk.reset();
  if (trustTimer) trustTimer->invalidate();
  trustTimer.reset();
  if (focusPoll) focusPoll->invalidate();
  focusPoll.reset();
  NSWorkspace::shared().notificationCenter().removeObserver(this);
  // Comes last because it may call the owner: by then the timers and the workspace registration
  // are gone.
  unfollow();
}

void EveryAppEngine::notify(const std::shared_ptr<FocusedField>& f) {
  // A copy: the owner may replace its callback while it runs.
  if (auto callback = onChange) callback(f);
}

void EveryAppEngine::unfollow() {
  // Clears what belongs to the application followed so far. The identifiers of processes already
  // asked for their text stay, as do the time-out count and the focus poll, which does nothing
  // while there is no application element.
  lastSignature.clear();
  reportedNoFocus = false;
  reportedSystemFocus = false;
  if (observer) AXObserverRemoveRunLoopSource(observer);
  observer.reset();
  appElement.reset();
  lastFocused.reset();
  // A rating still waiting out its quiet period belongs to the old field and must not run on the
  // next one.
  if (pending) pending->cancel();
  if (followRetry) followRetry->cancel();
  followRetry.reset();
  // Noted before the reset, so that the owner is told of a loss just when there was a field, and
  // finds `field` already empty when called.
  bool had = field != nullptr;
  field.reset();
  if (had) notify(nullptr);
}

// --- Following ----------------------------------------------------------------------------------

void EveryAppEngine::appActivated(const NSNotification& notification) {
  auto* app = notification.value<NSRunningApplication>(NSWorkspaceApplicationKey);
  if (!app) return;
  // A switch by the user starts both counts afresh. follow() does not clear them on entry, or its
  // own retries would never reach their limit and the pause would never grow.
  followAttempts = 0;
  timeouts = 0;
  follow(*app);
}

void EveryAppEngine::follow(const NSRunningApplication& app) {
  // Comes before the tests for skipping, so the previous application's field and observer go away
  // even when the new one is not followed.
  unfollow();
  bundleID = app.bundleIdentifier().value_or(std::string());
  appPid = app.processIdentifier();
  const std::string id = bundleID;
  if (id.empty()) {
    writeProbe("(no bundle id) skipped");
    return;
  }
  auto skip = [&] { writeProbe(id + " skipped"); };
  auto own = platform::foundation::Bundle::main().bundleIdentifier();
  if (own && !own->empty() && *own == id) return skip();
  bool olderSafari = false;
  if (isSafari(id)) {
    // A version that can't be read counts as covered by the extension. Otherwise 18.3.1 is
    // followed, because 3 is less than 4, while 18.4 and 18.10 are skipped.
    auto version = installedSafariVersion();
    if (!version) return skip();
    if (compareNumeric(*version, kCheckedByExtensionFrom) >= 0) return skip();
    olderSafari = true;
  }
  // The skip table includes Safari through the browsers, so an older Safari has to bypass these
  // tests to be followed at all.
  if (!olderSafari) {
    if (EVERY_APP_SKIPPED().count(id)) return skip();
    for (auto& prefix : EVERY_APP_SKIPPED_PREFIXES())
      if (startsWith(id, prefix)) return skip();
    // Web applications made by a browser carry the browser's identifier before ".app.".
    if (auto at = id.find(".app."); at != std::string::npos && EVERY_APP_BROWSERS().count(id.substr(0, at)))
      return skip();
  }
  if (isSafari(id))
    writeProbe(id + " (Safari " + installedSafariVersion().value_or("?") + ") is older than " +
               kCheckedByExtensionFrom + ": checked here, not by the extension");

  auto element = AXUIElementCreateApplication(appPid);
  AXUIElementSetMessagingTimeout(element, kMessagingTimeout);
  // Has to be known before askForText(), which decides by it whether the application needs a
  // request.
  electronApp = isElectron(app);
  askAttempts = 0;
  // The focus has not been read yet, so it is not reported as missing. The result is dropped
  // because the focus is normally read at the end of this method anyway.
  askForText(appPid, element, bundleID, false);
  appElement = element;

  std::weak_ptr<EveryAppEngine> weak = weak_from_this();
  auto created = AXObserverCreate(
      appPid, [weak](const AXObserverRef&, const AXUIElement& on, const std::string& name, void* context) {
        if (!context) return;
        // The context is this engine, not retained; the weak reference guards a late delivery.
        auto self = weak.lock();
        if (!self || self.get() != context) return;
        self->handle(name, on);
      });
  if (created.error != kAXErrorSuccess || !created.observer) {
    writeProbe(id + " can't be observed");
    return;
  }
  auto asked = clock().uptime();
  // The focus notification goes first and serves as the test of whether the application answers;
  // its error alone decides on a retry.
  auto first = AXObserverAddNotification(created.observer, element, "AXFocusedUIElementChanged", this);
  // An application that let the first request time out is hung: every further request would
  // hold the main thread for the whole time-out too, so the retry does the rest.
  bool hung = waitedOut(first, asked);
  // Remembered for pollFocus(), which follows the application again if it answers after the
  // retries have run out.
  registrationCut = hung;
  if (hung)
    timedOut();
  else
    for (auto name : {"AXSelectedTextChanged", "AXValueChanged", "AXFocusedWindowChanged", "AXWindowCreated"})
      AXObserverAddNotification(created.observer, element, name, this);
  AXObserverAddRunLoopSource(created.observer);
  // Kept even when the registration failed, since unfollow() needs it to take the source off the
  // run loop again before a retry makes a new one.
  observer = created.observer;
  if (first == kAXErrorSuccess || first == kAXErrorNotificationAlreadyRegistered) {
    followAttempts = 0;
    answered();
  } else {
    writeProbe(id + " not ready (error " + formatInt(first) + "), trying again");
    retryFollow(app);
  }
  // With a hung application, reading the focus would cost another full time-out. The poll started
  // below reads it once the pause is over.
  if (!hung) refreshFocus();
  startFocusPoll();
}

void EveryAppEngine::retryFollow(const NSRunningApplication& app) {
  // Counts 0 to 19 pass, which makes 20 retries. After that nothing is scheduled and followRetry
  // stays empty from unfollow(), which is how pollFocus() knows that the retries are over.
  if (followAttempts > kMaxAttempts - 1) return;
  ++followAttempts;
  std::weak_ptr<EveryAppEngine> weak = weak_from_this();
  // A quick refusal is tried again after 0.5 s; after time-outs the wait follows backoff() and
  // grows.
  followRetry = platform::foundation::mainAsyncAfter(timeouts > 0 ? backoff() : kRetryDelay, [weak, app] {
    auto self = weak.lock();
    // Much may have changed during the wait: the retry goes ahead if the application still runs,
    // is still in front and is still the one followed here.
    if (!self || app.isTerminated()) return;
    auto front = NSWorkspace::shared().frontmostApplication();
    if (!front || front->processIdentifier() != app.processIdentifier()) return;
    if (self->appPid != app.processIdentifier()) return;
    self->follow(app);
  });
}

bool EveryAppEngine::askForText(std::int32_t pid, const AXUIElement& element, const std::string& id,
                                bool noFocus) {
  bool chat = EVERY_APP_AI_CHAT().count(id) > 0;
  bool manualWanted = electronApp || chat;
  bool manualDone = !manualWanted || manualAccessibility.count(pid) > 0;
  // Applications in the table are asked once per process. A chat application is asked for this
  // second attribute when it shows no focused element although its first request is settled, so it
  // normally comes on a later poll.
  bool enhancedWanted = ENHANCED_UI_APPS().count(id)
                            ? enhancedUI.count(pid) == 0
                            : noFocus && manualDone && chat && enhancedUI.count(pid) == 0;
  // The usual way out: the poll calls this on its ticks, and a settled process costs no request.
  if (manualDone && !enhancedWanted) return false;
  if (askAttempts > kMaxAttempts - 1) return false;
  // Counts calls, not requests, so two requests made in one call share a try number. follow() sets
  // it back to zero.
  ++askAttempts;
  bool result = false;
  // An application that is busy or not yet answering is asked again later; any other answer,
  // a failure included, is final for that process.
  auto retryable = [](AXError e) { return e == kAXErrorAPIDisabled || e == kAXErrorCannotComplete; };
  if (!manualDone) {
    auto error = AXUIElementSetAttributeValue(element, "AXManualAccessibility", Value(true));
    if (!retryable(error)) manualAccessibility.insert(pid);
    // On a first try the caller has yet to read the focus or has just done so; from the second try
    // on, success means that the text may have appeared since, and the poll reads the focus again.
    if (error == kAXErrorSuccess) result = askAttempts >= 2;
    writeProbe(id + " asked for its text (" + outcome(error) + ", try " + formatInt(askAttempts) + ")");
    if (!enhancedWanted) return result;
  }
  auto error = AXUIElementSetAttributeValue(element, "AXEnhancedUserInterface", Value(true));
  if (!retryable(error)) enhancedUI.insert(pid);
  if (error == kAXErrorSuccess) result = result || askAttempts >= 2;
  writeProbe(id + " asked for its document's text (" + outcome(error) + ", try " + formatInt(askAttempts) +
             ")");
  return result;
}

// --- Focus poll ---------------------------------------------------------------------------------

void EveryAppEngine::startFocusPoll() {
  // One timer serves each application in turn, because its tick looks at the current application
  // element; a second would double the requests.
  if (focusPoll) return;
  std::weak_ptr<EveryAppEngine> weak = weak_from_this();
  focusPoll = clock().scheduledTimer(kFocusPollInterval, true, [weak] {
    if (auto self = weak.lock()) self->pollFocus();
  });
}

void EveryAppEngine::timedOut() {
  ++timeouts;
  // The count is raised first, so the pause already includes this time-out: 0.5 s after the first,
  // 1 s after the second.
  quietUntil = clock().uptime() + backoff();
}

// quietUntil may keep its old value, since the poll looks at it just while the count is above
// zero.
void EveryAppEngine::answered() { timeouts = 0; }

double EveryAppEngine::backoff() const {
  double wait = kRetryDelay;
  // Doubles once for each time-out after the first: four in a row give 0.5, 1, 2, then 4 s, and
  // from the fifth on the wait is 8 s.
  for (std::int64_t k = 1; k < timeouts && wait < kLongestBackoff; ++k) wait *= 2;
  return std::min(wait, kLongestBackoff);
}

void EveryAppEngine::pollFocus() {
  // Empty while a skipped application is in front; the timer then idles until the next follow.
  if (!appElement) return;
  // A hung application is asked again only after a growing pause.
  if (timeouts > 0 && clock().uptime() < quietUntil) return;
  auto app = *appElement;
  // Also brings the time-out count up to date: zero after any answer, higher after another
  // time-out. The tests below rely on that.
  auto element = focusedElement(app);
  // Nothing was learnt; the next tick after the pause asks again.
  if (timeouts > 0) return;
  // Answering again after its retries ran out: observe it after all.
  if (registrationCut && !followRetry) {
    if (auto running = NSRunningApplication::withProcessIdentifier(appPid)) {
      // Gives the application a full set of retries again, as a fresh activation would.
      followAttempts = 0;
      follow(*running);
      return;
    }
  }
  // The focused element may be the same as before the request, so the comparison with lastFocused
  // below would miss that it now has text; forgetting it forces a new look.
  if (askForText(appPid, app, bundleID, !element)) {
    lastFocused.reset();
    refreshFocus();
    return;
  }
  if (probe) {
    if (auto current = field) probeScroll(current);
    if (!element && !reportedNoFocus) {
      // One report per follow, because finding both error codes takes two more requests and the
      // poll comes by each second.
      reportedNoFocus = true;
      auto a = AXUIElementCopyAttributeValue(app, "AXFocusedUIElement").error;
      auto b = AXUIElementCopyAttributeValue(systemWide, "AXFocusedUIElement").error;
      writeProbe(bundleID + " gives no focused element (error " + formatInt(a) + ", system-wide error " +
                 formatInt(b) + ")");
    }
  }
  if (!element) {
    // Losing the focus matters if there was one; otherwise there is nothing to withdraw.
    if (lastFocused) refreshFocus();
    return;
  }
  // Text changes arrive as notifications; the poll is there for focus moves that the application
  // did not announce.
  if (lastFocused && CFEqual(*lastFocused, *element)) return;
  refreshFocus();
}

std::optional<AXUIElement> EveryAppEngine::focusedElement(const AXUIElement& app) {
  auto asked = clock().uptime();
  auto own = AXUIElementCopyAttributeValue(app, "AXFocusedUIElement");
  if (waitedOut(own.error, asked)) {
    // The system-wide focus of a hung frontmost application waits for it just the same.
    timedOut();
    return std::nullopt;
  }
  // Any answer within the limit ends the run of time-outs, a quick error included, since the
  // application is evidently not hung.
  answered();
  // An application that answers without naming an element gets a second chance through the
  // system-wide focus below.
  if (own.succeeded() && own.value && own.value->element()) return *own.value->element();
  auto e = axElement(systemWide, "AXFocusedUIElement");
  if (!e) return std::nullopt;
  // The system-wide focus may lie in another process; only the followed one's counts.
  auto pid = AXUIElementGetPid(*e);
  if (pid.error != kAXErrorSuccess || pid.pid != appPid) return std::nullopt;
  if (probe && !reportedSystemFocus) {
    reportedSystemFocus = true;
    writeProbe(bundleID + " focus read system-wide");
  }
  return e;
}

// --- Notifications and field changes ----------------------------------------------------------

void EveryAppEngine::handle(const std::string& name, const AXUIElement&) {
  // Focus and window changes are acted on at once, because the old field may no longer be the
  // right one; text and selection changes can wait.
  if (name == "AXFocusedUIElementChanged" || name == "AXFocusedWindowChanged" || name == "AXWindowCreated") {
    refreshFocus();
    return;
  }
  // Each new change restarts the wait: changes at 0, 0.2 and 0.4 s lead to one rating at about 0.7
  // s, not three.
  if (pending) pending->cancel();
  std::weak_ptr<EveryAppEngine> weak = weak_from_this();
  pending = platform::foundation::mainAsyncAfter(kQuietPeriod, [weak] {
    if (auto self = weak.lock()) self->fieldChanged();
  });
}

void EveryAppEngine::fieldChanged() {
  if (!field) return;
  // Holds the field until the end of this method, even if a call below leads to `field` being
  // replaced or emptied.
  auto f = field;
  auto started = clock().uptime();
  auto check = checkTier(*f);
  auto readMs = static_cast<std::int64_t>((clock().uptime() - started) * 1000);
  if (check.tier != FieldTier::none) {
    auto known = tiers.find(f->bundleID);
    // A smaller raw value is the better tier, so an entry is replaced by a better one and never by
    // a worse one. A rating of none is not stored.
    if (known == tiers.end() || rawValue(known->second) > rawValue(check.tier))
      tiers[f->bundleID] = check.tier;
  }
  auto remembered = tiers.find(f->bundleID);
  // An inconclusive check takes the best tier remembered for the application, so that one poor
  // reading does not withdraw what worked before. A conclusive one counts as it is, even when it
  // is none.
  currentTier = !check.conclusive && remembered != tiers.end() ? remembered->second : check.tier;
  if (check.tier == FieldTier::none) {
    // The value is read again only for its error code, which names what the application said.
    auto code = AXUIElementCopyAttributeValue(f->element, "AXValue").error;
    // Carries the application's identifier, the element's role and the error code, but none of the
    // field's text.
    reportError("app_read", "text", "ax_" + formatInt(code),
                {{"hostname", lowercased(f->bundleID)}, {"role", f->role}}, "", log);
  }
  if (probe) {
    probeField(*f, check, readMs);
    probeDocument(f);
    probeRuns(*f);
  }
  // Comes after currentTier is set, since the owner reads it when told of the field.
  notify(f);
}

bool EveryAppEngine::isElectron(const NSRunningApplication& app) {
  auto bundle = app.bundleURL();
  if (!bundle) return false;
  auto frameworks = *bundle / "Contents" / "Frameworks";
  // The standard framework name is tried first, which saves listing the folder. Applications may
  // ship the framework under another name, so any entry containing either word, in this spelling,
  // counts too.
  if (platform::foundation::files::exists(frameworks / "Electron Framework.framework")) return true;
  auto entries = platform::foundation::files::contents(frameworks);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [](const std::filesystem::path& p) {
    auto name = p.filename().string();
    return name.find("Electron") != std::string::npos || name.find("Chromium") != std::string::npos;
  });
}

bool EveryAppEngine::isDocument(FocusedField& field) {
  // These word processors count as documents even when empty, so a new page is treated like a long
  // one.
  if (field.bundleID == "com.microsoft.Word" || field.bundleID == "com.apple.Pages" ||
      field.bundleID == "com.apple.iWork.Pages")
    return true;
  auto text = field.text();
  // Elsewhere the length decides: 999 units are a plain field, 1000 a document, and text that
  // can't be read is no document.
  return text && text->size() >= 1000;
}

}  // namespace tessaly
