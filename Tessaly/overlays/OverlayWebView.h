#pragma once
// The web view of every overlay panel and of the quick-actions page. It lets the first click
// through to the page (the panel is never key and the application usually not active), reports
// where the pointer is, and always shows the arrow cursor, whatever the page asks for.
#include <functional>
#include <memory>
#include <optional>

#include "platform/appkit/WebContentView.h"
#include "platform/foundation/Geometry.h"
#include "platform/webkit/WKWebViewConfiguration.h"

namespace tessaly {

class OverlayWebView : public platform::appkit::WebContentView {
 public:
  using CGPoint = platform::foundation::CGPoint;
  using CGRect = platform::foundation::CGRect;

  // init(frame:configuration:). Null when no web view can be made here (no display and no test
  // factory).
  static std::shared_ptr<OverlayWebView> make(
      CGRect frame, std::shared_ptr<platform::webkit::WKWebViewConfiguration> configuration);
  OverlayWebView(CGRect frame, std::shared_ptr<platform::webkit::WKWebView> webView);

  // Gets the pointer's screen location while it moves inside or enters the view, and none
  // when it leaves.
  std::function<void(std::optional<CGPoint>)> onPointer;
  // The tracking area installed last.
  std::shared_ptr<platform::appkit::TrackingArea> hoverArea;

  // Options of the tracking area: entered and exited, moved, cursor update, always active, in
  // the visible rectangle.
  static constexpr std::uint64_t HOVER_OPTIONS = 0x287;

  bool acceptsFirstMouse(const platform::appkit::Event* event) override { return true; }
  void updateTrackingAreas() override;
  void mouseMoved(const platform::appkit::Event& event) override;
  void mouseEntered(const platform::appkit::Event& event) override;
  void mouseExited(const platform::appkit::Event& event) override;
  void cursorUpdate(const platform::appkit::Event& event) override;
};

}  // namespace tessaly
