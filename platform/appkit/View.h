#pragma once
// Views (NSView) as object models: frame and bounds, subviews, drawing recorded as shapes,
// optional backing layers, tracking areas and the mouse handlers. A window shows its content
// view and the views below it; the display backend replays what they drew.
//
// Coordinates: a view's frame is in its superview's coordinates (the window's, origin at its
// bottom left, for a content view). A view is not flipped unless it says so (isFlipped), so its
// own origin is at its bottom left. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/Layer.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Json.h"

namespace platform::appkit {

class View;
class Window;

// What drawing did: one entry per fill or stroke of a path, in the view's own coordinates.
struct DrawnShape {
  enum class Kind { fill, stroke };
  Kind kind = Kind::fill;
  BezierPath path;
  Color color;
  double lineWidth = 1;
};

// The drawing context a view's draw(_:) paints into. It records; the backend replays.
class GraphicsContext {
 public:
  // NSColor.set() / setFill() / setStroke().
  void setFillColor(Color c) { fill_ = c; }
  void setStrokeColor(Color c) { stroke_ = c; }
  void setLineWidth(double w) { lineWidth_ = w; }
  // NSBezierPath.fill() / stroke(), NSRect.fill().
  void fill(const BezierPath& path) { shapes_.push_back({DrawnShape::Kind::fill, path, fill_, lineWidth_}); }
  void stroke(const BezierPath& path) {
    shapes_.push_back({DrawnShape::Kind::stroke, path, stroke_, lineWidth_});
  }
  void fillRect(foundation::CGRect r) { fill(BezierPath::rect(r)); }

  const std::vector<DrawnShape>& shapes() const { return shapes_; }

 private:
  Color fill_ = Color::black();
  Color stroke_ = Color::black();
  double lineWidth_ = 1;
  std::vector<DrawnShape> shapes_;
};

// NSTrackingArea.Options
namespace TrackingAreaOptions {
inline constexpr std::uint64_t mouseEnteredAndExited = 0x01;
inline constexpr std::uint64_t mouseMoved = 0x02;
inline constexpr std::uint64_t cursorUpdate = 0x04;
inline constexpr std::uint64_t activeWhenFirstResponder = 0x10;
inline constexpr std::uint64_t activeInKeyWindow = 0x20;
inline constexpr std::uint64_t activeInActiveApp = 0x40;
inline constexpr std::uint64_t activeAlways = 0x80;
inline constexpr std::uint64_t assumeInside = 0x100;
inline constexpr std::uint64_t inVisibleRect = 0x200;
inline constexpr std::uint64_t enabledDuringMouseDrag = 0x400;
}  // namespace TrackingAreaOptions

// A region of a view that reports the pointer entering, moving in and leaving it to its owner.
class TrackingArea {
 public:
  TrackingArea(foundation::CGRect rect, std::uint64_t options, std::weak_ptr<View> owner,
               foundation::Value userInfo = {})
      : rect(rect), options(options), owner(std::move(owner)), userInfo(std::move(userInfo)) {}
  static std::shared_ptr<TrackingArea> make(foundation::CGRect rect, std::uint64_t options,
                                            std::weak_ptr<View> owner, foundation::Value userInfo = {}) {
    return std::make_shared<TrackingArea>(rect, options, std::move(owner), std::move(userInfo));
  }

  // In the view's coordinates; ignored with inVisibleRect, which follows the view's bounds.
  const foundation::CGRect rect;
  const std::uint64_t options;
  const std::weak_ptr<View> owner;
  const foundation::Value userInfo;
};

class View : public std::enable_shared_from_this<View> {
 public:
  // init(frame:). Views are always held by std::shared_ptr; use make<T>().
  explicit View(foundation::CGRect frame);
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  template <typename T = View, typename... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
  }

  // ---- Geometry ----
  foundation::CGRect frame() const { return frame_; }
  virtual void setFrame(foundation::CGRect frame);
  void setFrameOrigin(foundation::CGPoint origin) { setFrame({origin, frame_.size}); }
  void setFrameSize(foundation::CGSize size) { setFrame({frame_.origin, size}); }
  // Origin (0, 0) and the frame's size.
  foundation::CGRect bounds() const { return {{0, 0}, frame_.size}; }
  virtual bool isFlipped() const { return false; }
  // The part of the bounds not cut off by the superviews (and the window's content area).
  foundation::CGRect visibleRect() const;
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double alpha);

  // Point conversions between this view's coordinates and its window's (origin bottom left).
  foundation::CGPoint convertFromWindow(foundation::CGPoint point) const;
  foundation::CGPoint convertToWindow(foundation::CGPoint point) const;
  foundation::CGRect convertRectToWindow(foundation::CGRect rect) const;

  // ---- Hierarchy ----
  void addSubview(const std::shared_ptr<View>& view);
  void removeFromSuperview();
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  std::shared_ptr<Window> window() const;
  // The deepest visible view under a point given in the superview's coordinates (this view's
  // frame space), or null.
  virtual std::shared_ptr<View> hitTest(foundation::CGPoint pointInSuperview);

  // ---- Drawing ----
  // draw(_:): paints into the context, in this view's coordinates. The base draws nothing.
  virtual void draw(foundation::CGRect dirtyRect, GraphicsContext& context) {}
  bool needsDisplay() const { return needsDisplay_; }
  void setNeedsDisplay(bool needs = true);
  // Draws now (draw(_:) over the bounds) and keeps the result; clears needsDisplay.
  void display();
  // What the last display() drew.
  const std::vector<DrawnShape>& drawnShapes() const { return drawn_; }
  int displayCount() const { return displayCount_; }

  // ---- Layers ----
  bool wantsLayer() const { return wantsLayer_; }
  // Making the view layer-backed gives it a root layer the size of its bounds.
  void setWantsLayer(bool wants);
  // The backing layer; null unless wantsLayer.
  const std::shared_ptr<Layer>& layer() const { return layer_; }

  // ---- Tracking areas and the mouse ----
  void addTrackingArea(const std::shared_ptr<TrackingArea>& area);
  void removeTrackingArea(const std::shared_ptr<TrackingArea>& area);
  const std::vector<std::shared_ptr<TrackingArea>>& trackingAreas() const { return trackingAreas_; }
  // updateTrackingAreas(): called when the view joins a window and when its geometry changes.
  virtual void updateTrackingAreas() {}

  // Whether a click that activates the window also reaches the view.
  virtual bool acceptsFirstMouse(const Event* event) { return false; }
  // The responder chain: unhandled events go to the superview; the base does that.
  virtual void mouseDown(const Event& event);
  virtual void mouseUp(const Event& event);
  virtual void mouseDragged(const Event& event);
  virtual void rightMouseDown(const Event& event);
  virtual void rightMouseUp(const Event& event);
  virtual void mouseMoved(const Event& event);
  virtual void mouseEntered(const Event& event);
  virtual void mouseExited(const Event& event);
  virtual void cursorUpdate(const Event& event);
  virtual void scrollWheel(const Event& event);
  virtual void keyDown(const Event& event);
  virtual void keyUp(const Event& event);

  // Called by the window when the view joins it or leaves it.
  virtual void viewDidMoveToWindow() {}

  // For the window and the display backend: a change that needs the view redrawn.
  std::function<void(View&)> onVisualChange;

 protected:
  void notifyVisualChange();

 private:
  friend class Window;
  void setWindow(const std::shared_ptr<Window>& window);

  foundation::CGRect frame_;
  bool hidden_ = false;
  double alpha_ = 1;
  std::vector<std::shared_ptr<View>> subviews_;
  std::weak_ptr<View> superview_;
  std::weak_ptr<Window> window_;
  bool needsDisplay_ = true;
  std::vector<DrawnShape> drawn_;
  int displayCount_ = 0;
  bool wantsLayer_ = false;
  std::shared_ptr<Layer> layer_;
  std::vector<std::shared_ptr<TrackingArea>> trackingAreas_;
};

}  // namespace platform::appkit
