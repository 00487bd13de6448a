#pragma once
// Core Animation stand-in: layers and shape layers as object models, transactions that can
// switch implicit animations off, and the media clock.
//
// A layer records every property change and whether it was made with implicit animations
// enabled (`animatedChanges`), so tests can see that a change was made without animation. The
// display backend draws the layer tree of a view through the view's window. Main thread only,
// except CACurrentMediaTime(), which any thread may call.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/Color.h"
#include "platform/foundation/Geometry.h"

namespace platform::appkit {

class Layer : public std::enable_shared_from_this<Layer> {
 public:
  static std::shared_ptr<Layer> make() { return std::shared_ptr<Layer>(new Layer()); }
  virtual ~Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  foundation::CGPoint position() const { return position_; }
  void setPosition(foundation::CGPoint p);
  foundation::CGPoint anchorPoint() const { return anchorPoint_; }
  void setAnchorPoint(foundation::CGPoint p);
  foundation::CGRect bounds() const { return bounds_; }
  void setBounds(foundation::CGRect r);
  bool masksToBounds() const { return masksToBounds_; }
  void setMasksToBounds(bool m);
  std::optional<Color> backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<Color> c);
  double opacity() const { return opacity_; }
  void setOpacity(double o);
  bool isHidden() const { return hidden_; }
  void setHidden(bool h);
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double r);

  // The layer's frame in its superlayer: bounds placed so that the anchor point lies at
  // position.
  foundation::CGRect frame() const;

  void addSublayer(const std::shared_ptr<Layer>& layer);
  void removeFromSuperlayer();
  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
  std::shared_ptr<Layer> superlayer() const { return superlayer_.lock(); }

  // Property changes made while implicit animations were enabled (outside a transaction with
  // setDisableActions(true)).
  int animatedChanges() const { return animatedChanges_; }
  // Every property change.
  int changeCount() const { return changeCount_; }

  // Called after every change of this layer or one below it (the view that hosts the tree
  // uses it to redraw). Set on the root layer.
  std::function<void()> onChange;

 protected:
  Layer() = default;
  void changed();

 private:
  foundation::CGPoint position_;
  foundation::CGPoint anchorPoint_{0.5, 0.5};
  foundation::CGRect bounds_;
  bool masksToBounds_ = false;
  std::optional<Color> backgroundColor_;
  double opacity_ = 1;
  bool hidden_ = false;
  double cornerRadius_ = 0;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  std::weak_ptr<Layer> superlayer_;
  int animatedChanges_ = 0;
  int changeCount_ = 0;
};

class ShapeLayer : public Layer {
 public:
  static std::shared_ptr<ShapeLayer> make() { return std::shared_ptr<ShapeLayer>(new ShapeLayer()); }

  const BezierPath& path() const { return path_; }
  void setPath(BezierPath p);
  std::optional<Color> fillColor() const { return fillColor_; }
  void setFillColor(std::optional<Color> c);
  std::optional<Color> strokeColor() const { return strokeColor_; }
  void setStrokeColor(std::optional<Color> c);
  double lineWidth() const { return lineWidth_; }
  void setLineWidth(double w);

 private:
  ShapeLayer() = default;
  BezierPath path_;
  // A new shape layer fills black, as the platform's does.
  std::optional<Color> fillColor_ = Color::black();
  std::optional<Color> strokeColor_;
  double lineWidth_ = 1;
};

// CATransaction: nested begin/commit; actions (implicit animations) are disabled inside a
// transaction that asked for it, and in every transaction nested in it.
class Transaction {
 public:
  static void begin();
  static void commit();
  static void setDisableActions(bool disable);
  static bool disableActions();
  // Convenience: runs `changes` in one transaction with implicit animations disabled.
  static void withoutActions(const std::function<void()>& changes);
};

// The media clock: monotonic seconds (the platform clock's uptime, so virtual in tests).
double CACurrentMediaTime();

}  // namespace platform::appkit
