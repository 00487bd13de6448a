#pragma once
// FocusedField: one text element of another application, the every-app mode's one door to that
// application's text. Shared by reference (std::shared_ptr): the very same field is the same
// object. Main thread only, apart from the static helpers marked otherwise.
//
// Two kinds of field: a value field is addressed through its "AXValue" and the index-based
// parameterized attributes; a marker field through text markers. Every offset and length taken
// or given counts UTF-16 units of `text()`, from 0 at the field's first character.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "every-app/AXReaders.h"
#include "every-app/TextRuns.h"
#include "platform/ax/AXUIElement.h"
#include "platform/ax/AXValue.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Geometry.h"

namespace tessaly {

using platform::ax::TextMarker;
using platform::ax::TextMarkerRange;
using platform::foundation::CGPoint;
using platform::foundation::CGRect;

// What a field allows, rated by checkTier(_:): nothing readable, text and usable character boxes,
// text alone, or only the selected text. Raw values are those of the wire and the probe lines.
enum class FieldTier : std::int64_t { none = 0, positions = 1, text = 2, selectionOnly = 3 };
constexpr std::int64_t rawValue(FieldTier tier) { return static_cast<std::int64_t>(tier); }
// Accepts 0 to 3.
std::optional<FieldTier> makeFieldTier(std::int64_t rawValue);

// The outcome of writing a replacement. `wrong` only passes between the two write steps of
// replace(_:expected:with:); callers see the other four. The raw values are the words of the
// statistics and log lines.
enum class WriteResult { direct, paste, changed, wrong, failed };
std::string_view rawValue(WriteResult result);
std::optional<WriteResult> makeWriteResult(std::string_view rawValue);

// Seconds of a platform clock. Cache ages are taken on the monotonic clock (clock().uptime()),
// so a wall clock set back cannot keep a cache young.
using TimePoint = double;
// Earlier than any real time, so the first age test always finds it old.
inline constexpr TimePoint distantPast = -1e300;

class FocusedField {
 public:
  enum class BoundsFix { none, flipped, relative };
  static std::string_view rawValue(BoundsFix fix);
  static std::optional<BoundsFix> makeBoundsFix(std::string_view rawValue);

  FocusedField(AXUIElement element, AXUIElement app, std::int32_t pid, std::string bundleID);
  FocusedField(const FocusedField&) = delete;
  FocusedField& operator=(const FocusedField&) = delete;

  // --- Fields, in their order. The first seven never change. -------------------------------
  const AXUIElement element;
  const AXUIElement app;
  const std::int32_t pid;
  const std::string bundleID;
  const std::string role;     // "AXRole", "?" when unreadable
  const std::string subrole;  // "AXSubrole", "-" when unreadable
  const bool markers;         // addressed through text markers
  // A password field: never read, checked or written (every reader gives none).
  const bool secure;

  // Text markers found for offsets from the field's start, and the text they belong to.
  std::map<std::int64_t, TextMarker> markerCache;
  std::optional<std::u16string> markerCacheText;
  TimePoint markerCacheChecked = distantPast;
  // Whether the index way of finding a marker works: unknown, yes, no.
  std::optional<bool> indexWorks;
  // How the last marker lookup went: "index", "walk" or "none".
  std::string markerPath = "-";
  std::int64_t cachedOffset = 0;
  TimePoint offsetChecked = distantPast;
  // Values worked out once, on first use, by their accessors ("not computed" while absent).
  std::optional<std::vector<AXUIElement>> clips_;
  std::optional<bool> isPaged_;
  std::optional<std::optional<AXUIElement>> pageElement_;
  std::optional<std::optional<AXUIElement>> commentThread_;
  std::optional<AXUIElement> givenBox;
  std::optional<bool> ownBadge_;
  std::optional<std::vector<AXUIElement>> boxClips_;
  std::optional<bool> isCell_;
  std::optional<std::optional<AXUIElement>> documentScroll_;
  BoundsFix boundsFix = BoundsFix::none;
  bool indexBoundsFail = false;
  std::string boundsVia = "-";
  struct RunCache {
    std::optional<std::u16string> text;
    TimePoint at = distantPast;
    std::optional<std::vector<TextRun>> runs;
  };
  std::optional<RunCache> runCache;
  bool keptLink = false;
  std::string indexBoundsAnswer = "-";
  struct MarkerMatch {
    std::optional<std::u16string> text;
    TimePoint at = distantPast;
    std::optional<std::vector<std::int64_t>> map;
    bool same = false;
  };
  std::optional<MarkerMatch> markerMatch;
  std::optional<std::string> repairNote;
  std::optional<std::int64_t> pasteWaitMs;
  std::optional<std::int64_t> selectShift;
  std::optional<std::string> selectNote;

  // --- Reading --------------------------------------------------------------------------------
  // The whole text, read afresh on every call.
  std::optional<std::u16string> text();
  // The same number as at an earlier call means text() would answer the same as then; none when
  // that can't be told without reading the text.
  std::optional<std::uint64_t> textSerial();
  // The selection (a caret has length 0) in offsets of text().
  std::optional<CFRange> selection();
  std::optional<std::u16string> selectedText();
  // Where the value starts in the element's whole shared text; cached for 0.5 s.
  std::int64_t textOffset();
  std::int64_t readTextOffset();
  // "AXStringForRange" of the range moved by textOffset(); value fields only.
  std::optional<std::u16string> string(CFRange at);
  // The text of a text-marker range.
  std::optional<std::u16string> string(const TextMarkerRange& of);
  // The offsets of a text-marker range, measured by the text from the field's start.
  std::optional<CFRange> offsets(const TextMarkerRange& of);

  // --- Text markers ---------------------------------------------------------------------------
  std::optional<TextMarker> fieldStart();
  std::optional<TextMarkerRange> markerRange(const TextMarker& a, const TextMarker& b);
  std::optional<TextMarker> marker(std::int64_t at, bool fresh);
  void checkMarkerCache(bool force);
  // One line for the diagnostics: which marker and index requests the element supports.
  std::string markerSupport();

  // --- Text runs, links and code ------------------------------------------------------------
  std::optional<std::vector<TextRun>> textRuns();
  std::optional<std::vector<RunPiece>> runPieces(CFRange forRange);
  std::optional<std::vector<std::int64_t>> valueToMarker();
  std::optional<TextMarkerRange> valueMarkerSpan(CFRange forRange);
  std::optional<std::u16string> link(CFRange holding);
  struct LinkedEdit {
    std::u16string url;
    CFRange range;
    std::u16string text;
  };
  std::optional<LinkedEdit> linkedEdit(CFRange range, const std::u16string& replacement,
                                       const std::optional<std::u16string>& in);
  std::vector<CFRange> codeRanges();

  // --- Geometry -------------------------------------------------------------------------------
  // The screen box of a range: text markers for a marker field; after the index way once failed
  // for a non-empty range, the boxes of the text runs, else text markers; otherwise
  // "AXBoundsForRange" corrected by `boundsFix`. A caret may give a box 0 wide.
  std::optional<CGRect> bounds(CFRange of);
  // Whether bounds(of:) takes the index way for the range now, the only way whose boxes
  // `boundsFix` corrects; boxes of text markers and text runs are used as reported.
  bool correctsBounds(CFRange of);
  // A measurement made later and on any thread: the way bounds(of:) would take now, capturing
  // only the element and plain values (never the field). None when no way is open.
  using BoundsQuery = std::function<std::optional<CGRect>()>;
  std::optional<BoundsQuery> boundsQuery(CFRange of);
  // The line that holds an offset, as the application reports it.
  std::optional<CFRange> lineRange(std::int64_t at);
  // Says that bounds(of:) will be asked for each of `ranges`, or lineRange(at:) for each of
  // `offsets`, in the same piece of work: where each answer is a round trip to the application,
  // the desktop may ask them all at once now. Only the index way is prepared.
  void prepareBounds(const std::vector<CFRange>& ranges);
  void prepareLines(const std::vector<std::int64_t>& offsets);
  // The element's frame cut by the scroll areas and window around it (cuts that would leave
  // nothing are skipped).
  std::optional<CGRect> visibleFrame();
  // A rectangle cut the same way.
  std::optional<CGRect> clipped(std::optional<CGRect> rect);
  // The scroll areas and the window around the element, innermost first (worked out once).
  const std::vector<AXUIElement>& clips();

  // --- Document structure (pages, cells, comments, badges, viewport) -------------------------------
  // The elements sharing this field's text when there are more than one; value fields only.
  std::vector<AXUIElement> sharedPages();
  bool isPaged();
  // The page that holds the element (its parent is the layout area), for paged and Word fields.
  std::optional<AXUIElement> pageElement();
  // The Word comment thread that holds the element.
  std::optional<AXUIElement> commentThread();
  // A Word text box of its own on a page (not the page's body), which carries its own badge.
  bool ownBadge();
  // The element the field's badge is placed against.
  AXUIElement badgeElement();
  // The scroll areas and window around the badge element, innermost first (worked out once).
  const std::vector<AXUIElement>& boxClips();
  std::optional<CGRect> visibleBadgeFrame();
  // The text elements that make up the document's main text.
  std::vector<AXUIElement> documentBodies();
  bool isCell();
  // The scroll area of a Word document (the page element's grandparent).
  std::optional<AXUIElement> documentScroll();
  // Where the document's text is visible on screen.
  std::optional<CGRect> viewport();

  // A text area of a table cell or of a comment thread on a page, and the element its badge
  // is placed against.
  struct Part {
    AXUIElement element;
    AXUIElement box;
    bool comment = false;
  };
  // The visible cell and comment text areas under `in`, at most `limit`; `tables` is replaced
  // by the tables the walk entered, in the order met. Bounded by depth, count and time.
  static std::vector<Part> parts(const AXUIElement& in, CGRect view, std::int64_t limit,
                                 std::vector<AXUIElement>& tables);
  struct TableSize {
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    friend bool operator==(const TableSize&, const TableSize&) = default;
  };
  static TableSize tableSize(const AXUIElement& table);
  // An "AXCell" among the element's three nearest ancestors.
  static bool inCell(const AXUIElement& element);
  // A page's body text area among its grandchildren.
  static std::optional<AXUIElement> bodyOf(const AXUIElement& page);

  // --- Writing back --------------------------------------------------------------------------
  // Writes `with` over `range` when the range still holds `expected` (no check without it):
  // a verified Accessibility write of the selected text, else a selection and a paste (or the
  // Delete key for a removal), keeping a hyperlink around changed words; one repair when the
  // write landed beside its place. Blocks the main thread for at most a few seconds.
  // A range that lies outside the text is refused (`changed`), and an empty range with an empty
  // replacement writes nothing.
  WriteResult replace(CFRange range, const std::optional<std::u16string>& expected,
                      const std::u16string& with);
  // What must stand around the range for a write to go ahead: the text right before and right
  // after it (empty: not checked), and, when given, the whole text as it was checked.
  struct Surroundings {
    std::u16string before;
    std::u16string after;
    std::optional<std::u16string> whole;
  };
  // The same, answering `changed` and writing nothing when the surroundings moved.
  WriteResult replace(CFRange range, const std::optional<std::u16string>& expected,
                      const std::u16string& with, const Surroundings& around);
  // Sets the selection; true when the application took it.
  bool select(CFRange range);
  // Pastes through the general pasteboard (HTML too when given); true when our text showed in
  // the field where it was pasted. The user's pasteboard comes back 0.6 s after the last of
  // pastes in a row, unless the user copied something meanwhile; after a paste not seen, only
  // once it shows in the text or 30 s have passed. Nothing is pasted (false) while an earlier
  // paste is still out, when the field no longer has the keyboard, or when the pasteboard
  // cannot be saved whole.
  bool paste(const std::u16string& text, const std::optional<std::u16string>& html);
  // At termination: the user's pasteboard and primary selection go back at once where a
  // restore is still owed.
  static void givePasteboardBack();

  // --- Static helpers -------------------------------------------------------------------------
  // Frame from "AXPosition" and "AXSize". Main thread.
  static std::optional<CGRect> frameOf(const AXUIElement& element);
  // "AXPosition" alone. Any thread.
  static std::optional<CGPoint> originOf(const AXUIElement& element);
  // A box correction. Any thread.
  static CGRect fix(CGRect rect, BoundsFix fix, const AXUIElement& element);
  // Union of the "AXBoundsForRange" boxes of the pieces; none when any piece gives none. Any
  // thread.
  static std::optional<CGRect> box(const std::vector<RunPiece>& of);
  // Offset map from text a to text b (renderings of one text that differ in white space, line
  // breaks and object placeholders): length(a) + 1 entries.
  static std::optional<std::vector<std::int64_t>> lineUp(const std::u16string& a, const std::u16string& b);
  // The static-text runs of a rich field placed in its value.
  static std::optional<std::vector<TextRun>> findRuns(const AXUIElement& in, const std::u16string& value);
  static std::optional<std::u16string> linkURL(const AXUIElement& element);
  static bool isCode(const AXUIElement& element);
  // "<meta charset=\"utf-8\">" and the HTML with everything above ASCII as decimal references.
  static std::string portableHTML(const std::u16string& html);

  // Functions of the Accessibility library looked up by name once per process; any may be null.
  static platform::ax::AXTextMarkerRangeCreateFunction markerRangeCreate();
  static platform::ax::AXTextMarkerRangeCopyMarkerFunction markerRangeCopyStart();
  static platform::ax::AXTextMarkerRangeCopyMarkerFunction markerRangeCopyEnd();

 private:
  // The signed length of the text between the field's start and a marker: negative for a marker
  // before the start. None when no range can be built between them.
  std::optional<std::int64_t> signedOffset(const TextMarker& start, const TextMarker& marker);
  std::optional<CGRect> markerBounds(CFRange range);
  WriteResult write(CFRange range, const std::u16string& replacement,
                    const std::optional<std::u16string>& before, const std::optional<std::u16string>& wanted);
  bool selectChecked(CFRange range, const std::optional<std::u16string>& before);
  std::optional<bool> selectSettled(CFRange range);
  bool waitForChange(const std::optional<std::u16string>& before);
  bool pressPasteMenuItem();
  bool postCommandV();
  WriteResult pressDelete();
};

// The result of one tier check: the tier, a short note for the diagnostic lines, and whether
// the check could decide (false only when the text was too short to measure boxes).
struct TierCheck {
  FieldTier tier = FieldTier::none;
  std::string note;
  bool conclusive = true;
};

// Rates a field by reading it: text, selection and the boxes of three sample characters. Sets
// the field's `boundsFix` (first to none, then to the correction that makes boxes fit, if any).
TierCheck checkTier(FocusedField& field);

}  // namespace tessaly
