#pragma once
// The checker of every-app mode. It follows the one text field that the engine reports as
// focused, keeps the sentence store in step with that field's text, asks the extension's
// background scripts to check what needs checking through a runtime port, hands their answers
// back to the store and turns the store's results into the suggestion lists of the field and of
// the other pages, cells and comments of its document. It writes fixes back through the field
// and relays the overlays' usage events to the scripts.
//
// What needs checking and how answers become suggestions is the sentence-store script's
// business; this class decides only when each store call is made and what is done with its
// result.
//
// Main thread only. Always owned by a std::shared_ptr (the port's message callback holds the
// checker weakly). Destroying it only drops its references: the port stays open for the
// runtime to close, and the store is not called.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SentenceStore.h"
#include "Suggestion.h"
#include "core/ErrorReports.h"
#include "every-app/FocusedField.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "extension-runtime/RuntimePort.h"
#include "overlays/EveryAppCheckerFields.h"
#include "platform/foundation/Json.h"

namespace tessaly {

class EveryAppChecker : public std::enable_shared_from_this<EveryAppChecker> {
 public:
  // Another visible page, table cell or comment of the focused document.
  struct Page {
    enum class Kind { page, cell, comment };
    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> makeKind(std::string_view rawValue);

    // A field made for the page, cell or comment element, with the focused field's application
    // element, process id and bundle identifier; its givenBox carries its badge.
    std::shared_ptr<FocusedField> field;
    Kind kind = Kind::page;
    // Whether marks can be drawn on it.
    bool positions = true;
    std::u16string text;
    std::vector<Suggestion> suggestions;
  };

  // What the last walk of one page element found.
  struct PartsEntry {
    AXUIElement page;
    std::vector<CheckerPart> parts;
    std::vector<AXUIElement> tables;
  };

  // One field written by fix-all and where its replacement texts now lie.
  struct FieldRanges {
    std::shared_ptr<FocusedField> field;
    std::vector<CFRange> ranges;
  };

  // A suggestion and the field it belongs to.
  struct Found {
    Suggestion suggestion;
    std::shared_ptr<FocusedField> field;
  };

  // init(runtime:log:). The sentence store is made at once with the same log writer; without
  // it (its script is missing from the bundle or broken) there is no checker: the result is
  // nullptr and `failure` says why.
  static std::shared_ptr<EveryAppChecker> make(std::shared_ptr<ExtensionRuntime> runtime, LogCallback log,
                                               SentenceStore::LoadFailure* failure = nullptr);
  // The same with the document questions answered by `fields` (tests).
  static std::shared_ptr<EveryAppChecker> make(std::shared_ptr<ExtensionRuntime> runtime, LogCallback log,
                                               std::shared_ptr<EveryAppCheckerFields> fields,
                                               SentenceStore::LoadFailure* failure = nullptr);

  EveryAppChecker(const EveryAppChecker&) = delete;
  EveryAppChecker& operator=(const EveryAppChecker&) = delete;

  // ---- The focused field ----
  // Follows a new field, the same field again, or no field.
  void fieldChanged(std::shared_ptr<FocusedField> newField);
  // The store object's "checking" and "unavailable" properties.
  bool checking() const;
  bool unavailable() const;
  // Relays one usage event to the scripts.
  void track(const std::string& event, const platform::foundation::Object& props);
  // Event properties of one suggestion, and of a group of them.
  platform::foundation::Object cardProps(const std::string& id);
  platform::foundation::Object groupProps(const std::vector<std::string>& ids);
  // Tells the store what became of suggestions ("dismissed", "fixed_card", "fixed_all",
  // "fixed_pill"); nothing for an empty list.
  void outcome(const std::vector<std::string>& ids, const std::string& name);

  // ---- Other pages, cells and comments ----
  // Reads the other pages again, at most every 1.5 s unless forced; checks when a page's text
  // changed, and rebuilds.
  void refreshPages(bool force);
  // The spans of the table labels in `text` whose size is on screen.
  std::vector<std::vector<std::int64_t>> tableLabels(const std::u16string& text);
  // Group none: the field's own badge; group n: entry n of badgeGroups.
  std::vector<Suggestion> badgeSuggestions(std::optional<std::int64_t> group);
  std::optional<CGRect> badgeFrame(std::optional<std::int64_t> group);
  std::optional<CGRect> badgeBoxFrame(std::optional<std::int64_t> group);
  bool badgeHasText();

  // ---- Fixes ----
  std::optional<Found> suggestion(const std::string& id);
  void dismiss(const std::string& id);
  std::optional<WriteResult> apply(const std::string& id);
  // Writes every fix of a badge, one fix per turn of the main loop so that the application
  // stays answerable through a long run; `done` then gets, per written field, where the
  // replacements now lie. While a run is out, another gives nothing at once.
  using FixAllDone = std::function<void(std::vector<FieldRanges>)>;
  void applyAll(std::optional<std::int64_t> group, FixAllDone done);
  bool fixingAll() const { return fixAll_ != nullptr; }

  // ---- Fields, in declaration order (others read them directly) ----
  const std::shared_ptr<ExtensionRuntime> runtime;
  const LogCallback log;
  // Called at the end of every rebuild and when the field goes away.
  std::function<void()> onUpdate;
  std::shared_ptr<RuntimePort> port;
  std::optional<std::string> portApp;
  std::optional<std::string> documentApp;
  std::shared_ptr<FocusedField> field;
  std::u16string text;
  const std::shared_ptr<SentenceStore> store;
  std::vector<Suggestion> suggestions;
  std::vector<Page> otherPages;
  std::vector<std::int64_t> focusedParts;
  std::vector<std::vector<std::int64_t>> badgeGroups;
  std::vector<AXUIElement> documentPages;
  TimePoint pagesRead = distantPast;
  std::vector<PartsEntry> partsFound;
  std::vector<AXUIElement> tables;
  std::set<std::string> tableSizes;
  TimePoint partsWalked = distantPast;
  bool walkParts = true;
  std::string partsSummary;

  // The document questions (FocusedField's own answers unless a test gave others).
  const std::shared_ptr<EveryAppCheckerFields> fields;

  // Answers rebuild the lists at most this often (seconds); one that comes after a quiet
  // spell is rebuilt for on the next turn of the main loop.
  static constexpr double ANSWERS_REBUILT_EVERY = 0.05;

 private:
  struct Left {
    SentenceStore::JSValue entry;
    std::vector<AXUIElement> documentPages;
    std::int64_t results = 0;
  };

  EveryAppChecker(std::shared_ptr<ExtensionRuntime> runtime, LogCallback log,
                  std::shared_ptr<SentenceStore> store, std::shared_ptr<EveryAppCheckerFields> fields);

  void say(const std::string& line) const;
  bool isDocumentField(FocusedField& candidate);
  void rememberField(bool leavingApp);
  std::optional<Left> takeLeft(FocusedField& candidate, const std::u16string& candidateText,
                               const std::vector<AXUIElement>& bodies);
  void summarizeChecks();
  void received(const platform::foundation::Object& message);
  // `more`: asked for the sentences the last request left out, once it was all answered.
  void send(bool more = false);
  // The next request of a long text's sentences, on the next turn, when the store says that
  // everything asked for is answered and more needs a check.
  void askForMore();
  // [start, end] of the field's text on screen, when the field tells it.
  std::optional<platform::foundation::Value> visibleSpan();
  // `forAnswers`: the rebuild for answers that came in, which tells the overlays only when it
  // changed what they show.
  void rebuild(bool forAnswers = false);
  // A rebuild for answers that came in: once for all the answers of a burst (see
  // ANSWERS_REBUILT_EVERY), cancelled by any rebuild that comes first.
  void rebuildForAnswers();
  platform::foundation::Array codeSpans();
  platform::foundation::Array tokensOf(const std::vector<AXUIElement>& elements);

  void readPages(bool walk);
  std::vector<CheckerPart> parts(const AXUIElement& page, CGRect view);
  void addPage(std::vector<Page>& list, const AXUIElement& element, Page::Kind kind, const AXUIElement& box);
  // The field that stands for a badge group, when the group names one.
  std::shared_ptr<FocusedField> badgeField(std::optional<std::int64_t> group);

  void carryOver(const std::vector<Suggestion>& fixed);
  // The text the field's suggestions were made from.
  std::optional<std::u16string> checkedText(const std::shared_ptr<FocusedField>& of) const;
  // The fix-all run under way: its targets, and where it stands in the current one.
  struct FixAllRun;
  std::shared_ptr<FixAllRun> fixAll_;
  void startTarget(FixAllRun& run);
  void scheduleFixAllStep();
  void fixAllStep();
  // Writes nothing more: the fixes not tried count as stopped, and the run ends.
  void stopFixAll();
  void finishTarget(FixAllRun& run);
  void finishFixAll();
  // While a run writes into the field, a follow of the same field waits for its end (true);
  // another field, or none, ends the run.
  bool fixAllHolds(const std::shared_ptr<FocusedField>& newField);

  std::shared_ptr<platform::foundation::WorkItem> answersRebuild;
  std::shared_ptr<platform::foundation::WorkItem> moreAsked;
  double lastRebuild = -1e9;
  // What the overlays were last told of: the field's suggestions and the two status flags.
  struct Told {
    std::vector<Suggestion> suggestions;
    bool checking = false;
    bool unavailable = false;
  };
  std::optional<Told> told;
};

}  // namespace tessaly
