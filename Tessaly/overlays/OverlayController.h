#pragma once
// Every window that every-app mode draws above another application: the field badge at the
// corner of the focused field, the popup (a badge's list of suggestions, or the card of one),
// one badge per group of other pages, cells or comments of a paged document, the click-through
// underline window with the marks of the suggestions, and the green flash windows after fixes.
//
// refresh() runs after every rebuild of the checker's suggestions and decides what is shown
// where; the follow timer (0.5 s while anything is shown) keeps the overlays on the field and
// hands changed text back to the checker; scroll following moves the marks with the other
// application's text while it scrolls, measuring one character off the main thread.
//
// Coordinates: Accessibility rectangles (FocusedField, EveryAppChecker) have their origin at the
// top left of the first screen, y down; window frames and everything stored here have theirs at
// the bottom left of that screen, y up. cocoa(_:) converts.
//
// Main thread only (but for the one measuring callback on `measureQueue`). Always owned by a
// std::shared_ptr; every callback, timer, monitor and work item holds it weakly.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Suggestion.h"
#include "core/ErrorReports.h"
#include "every-app/EveryAppEngine.h"
#include "every-app/FocusedField.h"
#include "overlays/EveryAppChecker.h"
#include "overlays/FlashView.h"
#include "overlays/OverlayPanel.h"
#include "overlays/UnderlineView.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/EventMonitor.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/SerialQueue.h"

namespace tessaly {

class OverlayController : public std::enable_shared_from_this<OverlayController> {
 public:
  using CGPoint = platform::foundation::CGPoint;
  using CGSize = platform::foundation::CGSize;
  using CGRect = platform::foundation::CGRect;
  using CFRange = platform::foundation::CFRange;
  using Object = platform::foundation::Object;
  using Array = platform::foundation::Array;

  struct WordBox {
    std::string id;
    CGRect rect;
  };
  struct Anchor {
    CFRange range;
    CGRect rect;
  };
  struct RunEntry {
    std::optional<CGRect> whole;
    std::vector<CGRect> runs;
  };

  // The serial queue of the scroll measurements.
  static constexpr const char* MEASURE_QUEUE = "ai.lumora.every-app.scroll-measure";

  // init(checker:engine:log:). None when the extension's files are not in the bundle (no
  // extension root, no boot object, or no runtime files for the two panels).
  static std::shared_ptr<OverlayController> make(std::shared_ptr<EveryAppChecker> checker,
                                                 std::shared_ptr<EveryAppEngine> engine, LogCallback log);
  ~OverlayController();
  OverlayController(const OverlayController&) = delete;
  OverlayController& operator=(const OverlayController&) = delete;

  // ---- Status, badges and placement ----
  // Final teardown: the follow timer, a followed scroll, the event monitors, everything shown.
  void stop();
  void refresh();
  void hideAll();
  void updatePageBadges(std::int64_t tier);
  void startTimer();
  // Accessibility rectangle to screen coordinates, with the height of the first screen.
  static CGRect cocoa(CGRect rect);
  static Array suggestionState(const std::vector<Suggestion>& suggestions);

  // ---- Popup list, cards and actions ----
  CGPoint popupOrigin(CGSize size);
  void closePopup();
  void trackListOpened(std::int64_t count);
  void openList(std::optional<std::int64_t> page);
  void openCard(const Suggestion& suggestion, bool hover);
  void popupAction(const std::string& action, const std::optional<std::string>& id);
  void mouseMoved();

  // ---- Underlines and word checks ----
  void drawUnderlines(const std::vector<Suggestion>& suggestions, const std::u16string& text);
  std::optional<CGRect> markFrame();
  std::vector<CGRect> markBoxes(FocusedField& field, CFRange range, const std::u16string& text);
  // Before a draw measures the marks `order` (indexes into `suggestions`) one by one: their lines,
  // then the boxes of their first lines not kept from the draw before, are asked for at once.
  void prepareMarks(FocusedField& field, const std::vector<Suggestion>& suggestions,
                    const std::vector<std::size_t>& order, const std::u16string& text);
  std::vector<CGRect> pieceBoxes(FocusedField& field, CFRange range, const std::u16string& text);
  std::optional<CGRect> joinedBounds(FocusedField& field, CFRange range);
  static CFRange trimmed(const std::u16string& text, CFRange range);
  static bool hasRightToLeft(const std::u16string& text);
  bool wordIsThere(FocusedField& field, const Suggestion& suggestion, std::int64_t textLength);

  // ---- Scroll following and the follow timer ----
  void follow();
  void scrolled(const platform::appkit::Event& event);
  void scrollTick();
  void measured(std::int64_t milliseconds, const std::shared_ptr<FocusedField>& field);
  void shift(CGPoint by);
  std::optional<CGRect> moveBadge(OverlayPanel& panel, std::optional<CGRect> page, CGPoint by, CGRect view);
  void endScroll();
  void hideMarksWhileScrolling();
  void showMarksAfterScroll(bool fade);

  // ---- Fix flashes ----
  // Flashes the ranges of the field 0.2 s from now.
  void flash(std::shared_ptr<FocusedField> field, std::vector<CFRange> ranges);
  void clearFlashes();

  // ---- Fields, in declaration order ----
  const std::shared_ptr<EveryAppChecker> checker;
  const std::shared_ptr<EveryAppEngine> engine;
  std::shared_ptr<OverlayPanel> badge;
  std::shared_ptr<OverlayPanel> popup;
  // "list", "card", or empty for nothing.
  std::string popupView;
  std::optional<AXUIElement> badgeShownFor;
  std::optional<std::string> popupFor;
  std::optional<std::string> cardClosedFor;
  std::u16string lastText;
  std::optional<CFRange> lastCaret;
  std::shared_ptr<platform::appkit::Window> underlineWindow;
  std::vector<std::shared_ptr<platform::appkit::Window>> flashes;
  const std::shared_ptr<UnderlineView> underlines;
  std::shared_ptr<platform::foundation::Timer> timer;
  std::vector<WordBox> wordBoxes;
  bool cardByHover = false;
  std::shared_ptr<platform::foundation::WorkItem> hoverHide;
  std::vector<platform::appkit::MonitorToken> mouseMonitors;
  const LogCallback log;
  std::string lastUnderlineLine;
  CGRect underlineArea;
  std::optional<Anchor> anchor;
  std::optional<FocusedField::BoundsQuery> anchorQuery;
  std::shared_ptr<platform::foundation::WorkItem> scrollSettle;
  std::shared_ptr<platform::foundation::Timer> scrollTimer;
  bool scrollPrecise = true;
  Object panelBoot;
  std::vector<std::shared_ptr<OverlayPanel>> pageBadges;
  std::vector<std::string> pageBadgeStates;
  std::optional<std::int64_t> listPage;
  std::vector<std::optional<CGRect>> pageFrames;
  std::optional<CGRect> focusedPage;
  std::optional<CGRect> focusedBox;
  std::optional<CGRect> scrollView;
  std::set<const OverlayPanel*> scrollHidden;
  const std::unique_ptr<platform::foundation::SerialQueue> measureQueue;
  bool measuring = false;
  std::vector<std::int64_t> scrollMeasures;
  std::set<std::string> slowToFollow;
  bool marksHidden = false;
  bool pillUp = false;
  std::string lastDropped;
  std::map<std::string, bool> wordChecks;
  std::map<std::string, RunEntry> runCache;
  // Boxes the draws of the followed field measured, kept while its text and size stay the same
  // and the first range a draw measures (always afresh) has the box it had: answers to a check
  // come many a second, and a redraw then measures only that range and the marks not measured
  // yet. A scroll or a moved window moves every box alike: told so by a second box measured
  // afresh, what was kept moves with them. A new layout empties what was kept.
  struct MeasuredBoxes {
    std::optional<AXUIElement> element;
    std::u16string text;
    std::optional<CGSize> size;
    int boundsFix = -1;
    // Whether the draw under way has measured its first range afresh.
    bool checked = false;
    std::map<std::pair<std::int64_t, std::int64_t>, std::optional<CGRect>> boxes;
  };
  MeasuredBoxes measuredBoxes;
  // Whether the draw under way answers bounds of `measuredBoxes.element` from what was kept.
  bool keepingBoxes = false;
  // The ranges the draw under way prepared (prepareMarks): once what was kept is let go, those
  // it left out are prepared too.
  std::vector<CFRange> preparedPieces;
  // A box for `range` of `field`, through `measuredBoxes` while a draw keeps boxes for it.
  std::optional<CGRect> measure(FocusedField& field, CFRange range);
  // At the start of a draw: what `measuredBoxes` holds is let go when the field, its text or its
  // size changed.
  void checkMeasuredBoxes(FocusedField& field, const std::u16string& text);
  // The range `measured` kept the box `was` and measures `now`: when another kept range, measured
  // afresh, moved by just as much, the kept boxes are moved by that much (true).
  bool moveMeasuredBoxes(FocusedField& field, std::pair<std::int64_t, std::int64_t> measured,
                         const CGRect& was, const std::optional<CGRect>& now);
  // What the follow timer last saw of the field: one character's box (or the field's position),
  // the field's size, and what the marks are drawn for. A tick that sees the same draws nothing.
  struct Seen {
    const FocusedField* field = nullptr;
    std::optional<CGRect> probe;
    std::optional<CGPoint> origin;
    std::optional<CGSize> size;
    std::string marks;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  std::optional<Seen> followSeen;
  // The field's text as the follow tick last read it, under the serial it had before and after
  // the read: while the serial stays, the text is this one and is not copied again.
  struct FollowedText {
    std::uint64_t serial = 0;
    std::u16string text;
  };
  std::optional<FollowedText> followedText;
  // Which half of the look an idle tick takes: the character (or position), or the size.
  bool followTurn = false;

 private:
  OverlayController(std::shared_ptr<EveryAppChecker> checker, std::shared_ptr<EveryAppEngine> engine,
                    LogCallback log);
  void say(const std::string& line) const;
  bool positions() const;
  std::int64_t tier() const;
  bool isDocument(FocusedField& field) const;
  std::string status(const std::vector<Suggestion>& items);
  std::string pageStatus(std::int64_t group, const std::vector<Suggestion>& items);
  bool pageChecking(std::int64_t index);
  Object badgeProps(const std::string& status, std::int64_t tier, const std::vector<Suggestion>& items) const;
  void hideEverything();
  void caretCard(FocusedField& field, const std::u16string& text);
  CGPoint badgePlace(std::optional<CGRect> frame, CGSize size) const;
  void badgeClick(std::optional<std::int64_t> group, const std::string& action);
  void placePopup();
  void trackCard(const std::string& event, const Suggestion& suggestion);
  void cancelHoverHide();
  void measuredAnswer(std::int64_t milliseconds, const std::shared_ptr<FocusedField>& field,
                      std::optional<CGRect> answer, bool pageMode, std::int64_t location);
  void settle();
  Seen look(FocusedField& field, bool whole);
  // The part of a field's text whose marks can fall in the band drawn; none when it can't be told
  // (then every mark is measured).
  // The shown part itself is given in `shownText`.
  std::optional<CFRange> nearText(FocusedField& field, std::int64_t textLength,
                                  std::optional<CFRange>* shownText = nullptr);
  void flashStep(const std::shared_ptr<FocusedField>& field, const std::vector<CFRange>& ranges);
  void showFlash(const std::vector<CGRect>& boxes);
  void clearFlash(const std::shared_ptr<platform::appkit::Window>& window);
  bool stopped_ = false;
};

}  // namespace tessaly
