#pragma once
// QuickActionsController: the extension's quick-actions page (a pill and cards the page draws
// itself) in a transparent, screen-sized, non-activating panel above every application, and
// the only bridge between that page and native code.
//
// The page is a content page of the extension runtime (page id "qa"): its ports, requests,
// storage and clipboard writes travel through the runtime. Its own "native" actions stay here:
// "loaded", "state", "apply", "insert", "flash", "rects". Native code calls the page's
// `__native` functions: "selection" (the focused field described), "blank", "paste" and
// "outside" (offers made from watching the input), "hit" and "answer".
//
// The work is split over files by what it does: the page host (QuickActionsController.cpp),
// the selection state and its geometry (QuickActionsSelection.cpp), input watching and offers
// (QuickActionsInput.cpp), and writing the page's results back (QuickActionsWriter.cpp).
//
// Always owned by a std::shared_ptr; every callback handed to WebKit, to an event monitor or to
// the main queue holds it weakly, except the writer's field search, which keeps it for at most
// 0.8 s. The owner calls stop() before letting go. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ErrorReports.h"
#include "every-app/EveryAppEngine.h"
#include "every-app/FocusedField.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "extension-runtime/RuntimeContent.h"
#include "overlays/EveryAppChecker.h"
#include "overlays/OverlayWebView.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/EventMonitor.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Json.h"
#include "platform/webkit/WKWebView.h"
#include "quick-actions/QuickActionsPanel.h"

namespace tessaly {

// Where two texts differ, as UTF-16 units: `start` is the length of their common prefix, `end`
// the new text's length less their common suffix (the suffix never overlaps the prefix). The
// new text's units from start to end are what changed; start >= end means nothing was added.
struct ChangedStretch {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
ChangedStretch changedStretch(const std::u16string& before, const std::u16string& after);

// Accessibility roles of one-line text fields.
bool isOneLineRole(const std::string& role);
// Nothing but white space and line ends (or nothing at all).
bool isBlankText(const std::u16string& text);
// ASCII letters in lower case, every other byte as it is.
std::string asciiLowercased(std::string text);

class QuickActionsController : public RuntimeContent,
                               public platform::webkit::WKNavigationDelegate,
                               public std::enable_shared_from_this<QuickActionsController> {
 public:
  using Object = platform::foundation::Object;
  using Array = platform::foundation::Array;
  using Value = platform::foundation::Value;
  using Done = std::function<void(Object)>;
  using FlashCallback =
      std::function<void(const std::shared_ptr<FocusedField>&, const std::vector<CFRange>&)>;

  // The page, under the extension's files.
  static constexpr const char* PAGE = "__runtime/native-content.html";

  // init(runtime:engine:checker:log:). None when the extension's files or the content pages'
  // boot script are missing from the bundle (nothing is made then), or when no web view can be
  // made here.
  static std::shared_ptr<QuickActionsController> make(std::shared_ptr<ExtensionRuntime> runtime,
                                                      std::shared_ptr<EveryAppEngine> engine,
                                                      std::shared_ptr<EveryAppChecker> checker,
                                                      LogCallback log);
  QuickActionsController(const QuickActionsController&) = delete;
  QuickActionsController& operator=(const QuickActionsController&) = delete;
  ~QuickActionsController() override = default;

  // ---- For the owner ---------------------------------------------------------------------------
  // Removes the event monitors, cancels a pending rescan, leaves the runtime, orders the panel
  // out and stops loading the page. The controller is not used afterwards.
  void stop();
  // Describes the engine's current field (or none) to the page when it changed.
  void fieldChanged(const std::shared_ptr<FocusedField>& field);
  // The pill or a card became visible (true) or hidden (false).
  std::function<void(bool)> onPillUp;
  // Flash these ranges of this field (quick actions just wrote them).
  FlashCallback onFlash;

  // ---- For the runtime (RuntimeContent) ---------------------------------------------------------
  std::string pageId() const override { return PAGE_ID; }
  // Evaluates "__qivRuntime.<function>.apply(__qivRuntime, <arguments>); 0", whether or not the
  // page has loaded; nothing when the arguments cannot be serialised.
  void deliver(const std::string& function, const Array& arguments) override;

  // ---- The page (QuickActionsController.cpp) ----------------------------------------------------
  // "__native.<function>(<argument>); 0" once the page has loaded; dropped before that. A lone
  // value may be sent; no argument, or one that cannot be serialised, is sent as null.
  void native(const std::string& function, const std::optional<Value>& argument = std::nullopt);
  // "__native.answer.apply(null, [id, result]); 0", loaded or not.
  void answer(const std::string& id, const Object& result);
  // What the page says it shows, and whether a card wants the keyboard.
  void pageState(bool visible, bool focus);
  // Lets the mouse through unless the page's pill or a card lies under it.
  void hitTest();
  // One script message of the page.
  void received(const Value& body);
  // webViewWebContentProcessDidTerminate(_:): reported, logged, state reset and the page reloaded.
  void webContentProcessDidTerminate(platform::webkit::WKWebView& webView) override;
  // The view shows the extension's pages only.
  platform::webkit::WKNavigationActionPolicy decidePolicyForNavigationAction(
      platform::webkit::WKWebView& webView, const platform::webkit::WKNavigationAction& action) override;

  // ---- Selection state and geometry (QuickActionsSelection.cpp) ----------------------------------
  // Sends the state (or null) unless `signature` is what was sent last.
  void send(const std::optional<Object>& state, const std::string& signature);
  // Where the page anchors a selection from start to end, in Accessibility coordinates.
  std::optional<CGRect> anchorRect(FocusedField& field, std::int64_t start, std::int64_t end, CGRect frame);
  // A caret-sized box (0 wide) for a position, in Accessibility coordinates.
  CGRect caretRect(FocusedField& field, std::int64_t at, const std::u16string& text, CGRect frame);
  // Accessibility rectangle -> window-system rectangle (origin at the first screen's bottom left).
  static CGRect cocoa(CGRect rect);
  // Accessibility rectangle -> {"left", "top", "width", "height"} relative to the panel's top left.
  Object page(CGRect rect) const;
  // The rectangles of the lines of sentField from start to end (at most 200), as page rectangles.
  Array rects(std::int64_t start, std::int64_t end);

  // ---- Input watching and offers (QuickActionsInput.cpp) ----------------------------------------
  void watchInput();
  void scheduleRescan(double delay);
  void clickedField();
  void offerBlank(const std::string& origin);
  void armNewLine();
  void armPaste();
  void offerPaste(std::int32_t pid, const std::u16string& before);

  // ---- Writing results back (QuickActionsWriter.cpp) --------------------------------------------
  // Each calls `done` exactly once.
  void apply(const Array& edits, Done done);
  Object apply(const Array& edits, FocusedField& to);
  void insert(const Object& message, Done done);
  void insert(const Object& message, const std::shared_ptr<FocusedField>& into, const std::u16string& before,
              Done done);
  // Calls back exactly once with the field to write into, or none.
  void writableField(std::function<void(std::shared_ptr<FocusedField>)> found);

  // ---- Fields, in declaration order ---------------------------------------------------------------
  static constexpr const char* PAGE_ID = "qa";
  const std::shared_ptr<ExtensionRuntime> runtime;
  const std::shared_ptr<EveryAppEngine> engine;
  const std::shared_ptr<EveryAppChecker> checker;
  const LogCallback log;
  std::shared_ptr<QuickActionsPanel> panel;
  std::shared_ptr<OverlayWebView> webView;
  bool loaded = false;
  bool shown = false;
  bool focusCard = false;
  bool mouseHeld = false;
  std::vector<platform::appkit::MonitorToken> monitors;
  std::string lastSent;
  std::shared_ptr<FocusedField> sentField;
  struct MouseUp {
    CGPoint point;  // window-system coordinates
    TimePoint at = 0;
  };
  std::optional<MouseUp> lastMouseUp;
  std::shared_ptr<platform::foundation::WorkItem> rescan;
  std::optional<AXUIElement> blankOffered;
  std::shared_ptr<platform::foundation::WorkItem> enterWork;
  std::optional<TimePoint> lastClick;
  std::shared_ptr<platform::foundation::WorkItem> pasteWork;

 private:
  // Page states received so far: a hit answer counts only for the state it was asked under.
  std::uint64_t stateCount = 0;
  // While the pill or a card is shown, the described field's frame is looked at now and then
  // and compared with the frame of the last description (`followedFrame`): a window moved by
  // the keyboard or the window manager moves no mouse, yet the pill must go with it.
  std::shared_ptr<platform::foundation::WorkItem> followWork;
  std::optional<CGRect> followedFrame;
  void followField();

  QuickActionsController(std::shared_ptr<ExtensionRuntime> runtime, std::shared_ptr<EveryAppEngine> engine,
                         std::shared_ptr<EveryAppChecker> checker, LogCallback log);

  void evaluate(const std::string& script);
  void flash(const Value& body);
  void say(const std::string& line) const;

  // The localised name of the field's application, else its bundle identifier.
  static std::string appName(const FocusedField& field);
  // The screen a window-system rectangle lies on (the first one it meets, else the main screen).
  static std::optional<platform::appkit::Screen> screenOf(CGRect cocoaRect);
  // Gives the panel the frame of the screen that `box` (Accessibility coordinates) lies on.
  void moveToScreenOf(CGRect box);

  void mouseDown();
  void mouseUp(const platform::appkit::Event& event);
  void scrolled();
  void keyDown(const platform::appkit::Event& event);
  void confirmNewLine(const std::shared_ptr<FocusedField>& field, const std::u16string& text,
                      std::int64_t caret);

  struct Search;
  void look(const std::shared_ptr<Search>& search);
};

// The field's text; the empty text when only its selection can be read; none when neither can.
std::optional<std::u16string> readableText(FocusedField& field);

}  // namespace tessaly
