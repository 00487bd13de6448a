#pragma once
// EveryAppEngine: the one follower of the frontmost application in every-app mode.
//
// It waits for the Accessibility permission, follows the application the user works in (apart
// from browsers, terminals, password managers, code editors and the like), observes that
// application's Accessibility notifications, polls its focus once a second, vets the focused
// element, wraps an accepted one in a FocusedField, rates it and tells its owner.
//
// The owner sets `onChange` and `onTrusted`, calls `start()` once and `stop()` before letting
// go; others read `field` and `currentTier`. Made with std::make_shared (its timers, queued
// blocks and notification handlers hold it weakly). Main thread only.
//
// Notices to the owner: a newly accepted field is handed to `onChange` at once (while
// `currentTier` still holds the previous field's tier) and again after its rating; text and
// selection changes are collected for 0.3 s and end in one call after a rating; losing the
// field gives one call with none, only when a field existed.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "every-app/ChatApps.h"
#include "every-app/FocusedField.h"
#include "platform/appkit/NotificationCenter.h"
#include "platform/appkit/RunningApplication.h"
#include "platform/ax/AXObserver.h"
#include "platform/ax/AXUIElement.h"
#include "platform/foundation/Clock.h"

namespace tessaly {

using platform::appkit::NSNotification;
using platform::appkit::NSRunningApplication;
using platform::ax::AXObserverRef;

// Applications whose web pages the browser extension covers itself.
const BundleIDSet& EVERY_APP_BROWSERS();
// The browsers and the terminals, system and password dialogs, password managers, code editors
// and the system open/save panel: never followed.
const BundleIDSet& EVERY_APP_SKIPPED();
// Prefixes of identifiers never followed, tried in order.
const std::vector<std::string>& EVERY_APP_SKIPPED_PREFIXES();
// Applications asked for "AXEnhancedUserInterface" to expose their documents' text.
const BundleIDSet& ENHANCED_UI_APPS();

// The short version of the installed Safari, when it can be read.
std::optional<std::string> installedSafariVersion();
// Compares version texts as the system's numeric comparison does: digit runs as numbers, every
// other character by its code. Negative, zero or positive.
int compareNumeric(std::string_view a, std::string_view b);

class EveryAppEngine : public std::enable_shared_from_this<EveryAppEngine> {
 public:
  using LogCallback = std::function<void(const std::string&)>;
  using ChangeCallback = std::function<void(const std::shared_ptr<FocusedField>&)>;

  // Starts nothing. The every-app mode passes probe true.
  EveryAppEngine(bool probe, LogCallback log);
  EveryAppEngine(const EveryAppEngine&) = delete;
  EveryAppEngine& operator=(const EveryAppEngine&) = delete;
  // Owners call stop() first; a forgotten stop still leaves no timer, observer or notification
  // registration behind that could call into a gone engine.
  ~EveryAppEngine();

  // --- Seen by the rest of the system ------------------------------------------------------
  // Called with the new field (twice for a newly accepted one), and with none when the field
  // goes away. Set before start().
  ChangeCallback onChange;
  // Called once when the Accessibility permission turns granted while start() waits for it.
  std::function<void()> onTrusted;
  std::shared_ptr<FocusedField> field;
  // Best tier seen per bundle identifier while the engine lives.
  std::map<std::string, FieldTier> tiers;
  // The tier the overlays and quick actions act on; kept when the field goes away.
  FieldTier currentTier = FieldTier::none;
  const bool probe;
  // The every-app log's line writer; every every-app component writes through it.
  const LogCallback log;

  // --- The engine's own state (public for its tests) ----------------------------------------
  AXObserverRef observer;
  std::optional<AXUIElement> appElement;
  std::int32_t appPid = 0;
  bool electronApp = false;
  std::string bundleID;
  std::set<std::int32_t> manualAccessibility;
  bool reportedNoFocus = false;
  bool reportedSystemFocus = false;
  const AXUIElement systemWide;
  std::int64_t askAttempts = 0;
  std::set<std::int32_t> enhancedUI;
  std::shared_ptr<platform::foundation::WorkItem> pending;
  std::shared_ptr<platform::foundation::Timer> trustTimer;
  std::string lastProbeLine;
  std::string lastSignature;
  std::optional<AXUIElement> probedDocument;
  TimePoint treeProbedAt = distantPast;
  std::string lastScrollLine;
  // The lines walk under way: it reads a few lines per main-loop turn, so that a long document's
  // walk never holds the main loop for long; a newer walk ends it with what it has.
  struct LinesWalk;
  std::shared_ptr<LinesWalk> linesWalk;
  // The scroll area around the watched document, looked up once for the field (the element and
  // the FocusedField it was found for) rather than by walking the parents every second; none when
  // the walk surely found none.
  struct ScrollAreaLookup {
    const FocusedField* field = nullptr;
    AXUIElement element;
    std::optional<AXUIElement> area;
  };
  std::optional<ScrollAreaLookup> scrollArea;
  std::int64_t followAttempts = 0;
  std::shared_ptr<platform::foundation::Timer> focusPoll;
  std::optional<AXUIElement> lastFocused;
  std::string lastRunsSignature;
  // The scheduled follow retry, cancelled by unfollow(): a newer follow replaces it, and a
  // stopped engine never follows again.
  std::shared_ptr<platform::foundation::WorkItem> followRetry;
  // Requests of the followed application that ran into the messaging time-out in a row (a
  // hung application), and the uptime before which the focus poll leaves it alone.
  std::int64_t timeouts = 0;
  double quietUntil = 0;
  // The last follow's registrations were cut short by a time-out.
  bool registrationCut = false;

  // --- Life cycle (following the frontmost application) -------------------------------------
  void start();
  // Safe in any state. The engine is not started again afterwards.
  void stop();
  // The workspace's did-activate-application notification.
  void appActivated(const NSNotification& notification);
  void follow(const NSRunningApplication& app);
  void unfollow();
  // Asks the application to expose its text; true only when a request succeeded on the second
  // or a later attempt since the last follow (the application has just started to answer).
  bool askForText(std::int32_t pid, const AXUIElement& element, const std::string& id, bool noFocus);
  void retryFollow(const NSRunningApplication& app);
  void startFocusPoll();
  void pollFocus();
  std::optional<AXUIElement> focusedElement(const AXUIElement& app);

  // --- Notifications and field changes ------------------------------------------------------
  // Every Accessibility notification of the followed application.
  void handle(const std::string& name, const AXUIElement& element);
  // Rates the current field and hands it on.
  void fieldChanged();
  static bool isElectron(const NSRunningApplication& app);
  static bool isDocument(FocusedField& field);

  // --- Focus acceptance ---------------------------------------------------------------------
  // Vets the followed application's focused element; publishes the outcome through `field`
  // and `onChange`.
  void refreshFocus();
  static std::optional<std::string> unwantedField(const AXUIElement& element, const std::string& role,
                                                  const std::string& subrole);
  static bool isTextField(const AXUIElement& element, const std::string& role);
  static std::optional<AXUIElement> focusedTextInside(const AXUIElement& element);
  static std::optional<AXUIElement> textUnder(const AXUIElement& element, const AXUIElement& app);
  // Whether `container` is a proper ancestor of `element`.
  static bool isInside(const AXUIElement& element, const AXUIElement& container);

  // --- Probe diagnostics ----------------------------------------------------------------------
  // Writes "[probe] " + line unless probes are off or it repeats the last probe line.
  void writeProbe(const std::string& line);
  void probeField(FocusedField& field, const TierCheck& check, std::int64_t readMs);
  void probeDocument(const std::shared_ptr<FocusedField>& field);
  void probeScroll(const std::shared_ptr<FocusedField>& field);
  // The scroll area among the document's ancestors, kept for the field once the walk is sure.
  std::optional<AXUIElement> scrollAreaOf(FocusedField& field);
  // Starts the lines walk; its line is written when the walk ends, a few main-loop turns later.
  void probeLines(const std::shared_ptr<FocusedField>& field, std::int64_t from, TimePoint deadline);
  void probeTree(FocusedField& field);
  void probeRuns(FocusedField& field);
  static std::string childRoles(const AXUIElement& element, int depth, TimePoint deadline);
  static std::string rolesUnder(const AXUIElement& element, const AXUIElement& app);
  // The mark counts of the run listing ("@×1 :×2 emoji×1", "-" for none).
  static std::string counts(const std::u16string& text);

 private:
  // A request of the followed application timed out, or it answered in time.
  void timedOut();
  void answered();
  // The wait before the next request after `timeouts` time-outs in a row.
  double backoff() const;
  void trustTick();
  void reject();
  void accept(const AXUIElement& element);
  void notify(const std::shared_ptr<FocusedField>& field);
  // The part of stop() that a destructor may do: nothing here calls the owner back.
  void release();
  // One turn of the lines walk, and the line of a walk that has ended.
  // A walk from `from`, or from the visible range read on its first turn when none.
  void startLines(const std::shared_ptr<FocusedField>& field, std::optional<std::int64_t> from,
                  TimePoint deadline);
  void nextLinesTurn(const std::shared_ptr<LinesWalk>& walk);
  void walkLines(const std::shared_ptr<LinesWalk>& walk);
  void writeLines(const LinesWalk& walk);
};

}  // namespace tessaly
