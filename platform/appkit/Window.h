#pragma once
// Windows (NSWindow) as object models that record their state: frame, style, level, opacity,
// visibility and key state, content view, collection behaviour, and what was asked of them
// (orderings, displays, animations). When a display is available the GTK backend shows each
// visible window on screen and draws its views; the model behaves the same either way.
//
// Frames are in screen coordinates: origin at the bottom left of the first screen, y upwards
// (Screen.h). A titled window's frame includes its title bar; a borderless window's frame is
// its content rectangle. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Color.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Geometry.h"

namespace platform::appkit {

// NSWindow.StyleMask
using StyleMask = std::uint64_t;
namespace WindowStyle {
inline constexpr StyleMask borderless = 0;
inline constexpr StyleMask titled = 1 << 0;
inline constexpr StyleMask closable = 1 << 1;
inline constexpr StyleMask miniaturizable = 1 << 2;
inline constexpr StyleMask resizable = 1 << 3;
inline constexpr StyleMask utilityWindow = 1 << 4;
inline constexpr StyleMask nonactivatingPanel = 1 << 7;
inline constexpr StyleMask hudWindow = 1 << 13;
inline constexpr StyleMask fullSizeContentView = 1 << 15;
}  // namespace WindowStyle

enum class BackingStoreType { retained = 0, nonretained = 1, buffered = 2 };

// NSWindow.Level
using WindowLevel = int;
namespace WindowLevels {
inline constexpr WindowLevel normal = 0;
inline constexpr WindowLevel floating = 3;
inline constexpr WindowLevel modalPanel = 8;
inline constexpr WindowLevel mainMenu = 24;
inline constexpr WindowLevel statusBar = 25;
inline constexpr WindowLevel popUpMenu = 101;
inline constexpr WindowLevel screenSaver = 1000;
}  // namespace WindowLevels

// NSWindow.CollectionBehavior
using CollectionBehavior = std::uint64_t;
namespace WindowCollection {
inline constexpr CollectionBehavior canJoinAllSpaces = 1 << 0;
inline constexpr CollectionBehavior moveToActiveSpace = 1 << 1;
inline constexpr CollectionBehavior managed = 1 << 2;
inline constexpr CollectionBehavior transient = 1 << 3;
inline constexpr CollectionBehavior stationary = 1 << 4;
inline constexpr CollectionBehavior participatesInCycle = 1 << 5;
inline constexpr CollectionBehavior ignoresCycle = 1 << 6;
inline constexpr CollectionBehavior fullScreenPrimary = 1 << 7;
inline constexpr CollectionBehavior fullScreenAuxiliary = 1 << 8;
}  // namespace WindowCollection

// One animated change asked of the window's animator.
struct WindowAnimation {
  enum class Property { alphaValue, frame };
  Property property = Property::alphaValue;
  double fromAlpha = 1;
  double toAlpha = 1;
  foundation::CGRect fromFrame;
  foundation::CGRect toFrame;
  double start = 0;  // media-clock seconds
  double duration = 0;
};

class WindowBackend;

class Window : public std::enable_shared_from_this<Window> {
 public:
  // init(contentRect:styleMask:backing:defer:)
  static std::shared_ptr<Window> make(foundation::CGRect contentRect, StyleMask styleMask,
                                      BackingStoreType backing = BackingStoreType::buffered,
                                      bool defer = true);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // ---- Geometry ----
  foundation::CGRect frame() const { return frame_; }
  // setFrame(_:display:): `display` redraws the content at once.
  void setFrame(foundation::CGRect frame, bool display);
  void setFrameOrigin(foundation::CGPoint origin);
  void setContentSize(foundation::CGSize size);
  // The content area in screen coordinates (the frame less the title bar).
  foundation::CGRect contentRect() const;
  foundation::CGRect contentRectForFrame(foundation::CGRect frame) const;
  foundation::CGRect frameRectForContent(foundation::CGRect content) const;
  // Centres the window a little above the middle of the first screen's visible frame.
  void center();
  foundation::CGSize minSize;
  // Height of the title bar of a titled window (28 pt); 0 for the others.
  double titleBarHeight() const;

  // ---- Style and appearance ----
  StyleMask styleMask() const { return styleMask_; }
  void setStyleMask(StyleMask mask);
  BackingStoreType backingType() const { return backing_; }
  bool isDeferred() const { return deferred_; }
  WindowLevel level() const { return level_; }
  void setLevel(WindowLevel level);
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool opaque);
  Color backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(Color color);
  bool hasShadow() const { return hasShadow_; }
  void setHasShadow(bool shadow);
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double alpha);
  bool ignoresMouseEvents() const { return ignoresMouseEvents_; }
  void setIgnoresMouseEvents(bool ignores);
  bool isReleasedWhenClosed() const { return releasedWhenClosed_; }
  void setReleasedWhenClosed(bool released) { releasedWhenClosed_ = released; }
  CollectionBehavior collectionBehavior() const { return collectionBehavior_; }
  void setCollectionBehavior(CollectionBehavior behavior);
  bool hidesOnDeactivate() const { return hidesOnDeactivate_; }
  void setHidesOnDeactivate(bool hides) { hidesOnDeactivate_ = hides; }
  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  // The window's alpha as drawn at a media-clock time, while an animation runs.
  double presentationAlpha(double now) const;

  // ---- Content ----
  const std::shared_ptr<View>& contentView() const { return contentView_; }
  // The view is sized to the content area and joins the window.
  void setContentView(std::shared_ptr<View> view);
  // Redraws every view now.
  void display();
  int displayCount() const { return displayCount_; }

  // ---- Ordering and key state ----
  // orderFront(_:): puts the window on screen, in front of the application's other windows.
  void orderFront();
  // orderFrontRegardless(): on screen in front even while another application is active.
  void orderFrontRegardless();
  void makeKeyAndOrderFront();
  void orderOut();
  // close(): orders the window out and tells the delegate callbacks; a window that may be
  // asked (performClose) consults shouldClose first.
  void close();
  void performClose();
  bool isVisible() const { return visible_; }
  bool isKeyWindow() const;
  void makeKey();
  virtual bool canBecomeKeyWindow() const;
  virtual bool canBecomeMainWindow() const;
  // The application's key window, if any.
  static std::shared_ptr<Window> keyWindow();
  // Every window made and not yet destroyed, in the order they were made.
  static std::vector<std::shared_ptr<Window>> windows();
  // Windows on screen, front to back.
  static std::vector<std::shared_ptr<Window>> orderedWindows();

  // Records of what was asked.
  int orderFrontCount() const { return orderFrontCount_; }
  int orderFrontRegardlessCount() const { return orderFrontRegardlessCount_; }
  int orderOutCount() const { return orderOutCount_; }

  // ---- Delegate callbacks ----
  std::function<bool()> windowShouldClose;
  std::function<void()> windowWillClose;
  std::function<void()> windowDidBecomeKey;
  std::function<void()> windowDidResignKey;
  std::function<void()> windowDidMove;
  std::function<void()> windowDidResize;

  // ---- Animation ----
  // The animator proxy: changes made through it inside AnimationContext::runAnimationGroup
  // animate over the group's duration (the model value changes at once; the drawn value
  // follows). Outside a group they take effect at once.
  class Animator {
   public:
    void setAlphaValue(double alpha);
    void setFrame(foundation::CGRect frame, bool display = true);

   private:
    friend class Window;
    explicit Animator(Window& w) : window_(w) {}
    Window& window_;
  };
  Animator animator() { return Animator(*this); }
  // Every animated change asked, oldest first.
  const std::vector<WindowAnimation>& animations() const { return animations_; }

  // ---- Events ----
  // sendEvent(_:): delivers an event of this window to its views. Mouse buttons go to the
  // view under the pointer (a click on a window that is not key reaches the view only when it
  // accepts the first mouse); moves update tracking areas (entered, exited, moved, cursor
  // update); keys go to the content view. A window that ignores mouse events gets none.
  virtual void sendEvent(const Event& event);
  // First clicks that only brought the window forward (tests).
  int swallowedFirstClicks() const { return swallowedFirstClicks_; }
  // Tracking areas are read again on the next event (after views or frames changed).
  void invalidateTrackingAreas();
  // The view that gets key events: the one made first responder, else the content view.
  std::shared_ptr<View> firstResponder() const;
  bool makeFirstResponder(const std::shared_ptr<View>& view);

  // For the display backend.
  WindowBackend* backend() const { return backend_.get(); }
  // The toolkit window (GtkWidget*), or null without a display.
  void* nativeWindow() const;

 protected:
  Window(foundation::CGRect contentRect, StyleMask styleMask, BackingStoreType backing, bool defer);
  void syncBackend();

 private:
  void updateTracking(const Event& event);
  void contentChanged();
  bool becomesKeyOnClick() const;

  foundation::CGRect frame_;
  StyleMask styleMask_;
  BackingStoreType backing_;
  bool deferred_;
  WindowLevel level_ = WindowLevels::normal;
  bool opaque_ = true;
  Color backgroundColor_ = Color::sRGB(0.93, 0.93, 0.93, 1);
  bool hasShadow_ = true;
  double alpha_ = 1;
  bool ignoresMouseEvents_ = false;
  bool releasedWhenClosed_ = true;
  CollectionBehavior collectionBehavior_ = 0;
  bool hidesOnDeactivate_ = false;
  std::string title_;
  std::shared_ptr<View> contentView_;
  bool visible_ = false;
  int displayCount_ = 0;
  int orderFrontCount_ = 0;
  int orderFrontRegardlessCount_ = 0;
  int orderOutCount_ = 0;
  int swallowedFirstClicks_ = 0;
  std::vector<WindowAnimation> animations_;
  std::vector<std::weak_ptr<TrackingArea>> inside_;
  std::weak_ptr<View> mouseDownView_;
  std::weak_ptr<View> firstResponder_;
  std::unique_ptr<WindowBackend> backend_;
  friend class WindowBackend;
  friend class Animator;
  friend class View;
};

}  // namespace platform::appkit
