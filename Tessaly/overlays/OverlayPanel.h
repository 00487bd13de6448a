#pragma once
// A borderless, non-activating, floating panel whose only content is an OverlayWebView showing
// the extension's overlay page. The owner tells the page what to draw (render) and where the
// pointer is (pointer); the page answers with its actions and its measured size.
//
// Always owned by a std::shared_ptr. The web view's pointer callback and the page's message
// handler hold the panel weakly, so dropping the owner's reference releases panel, web view
// and callbacks together. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "extension-runtime/RuntimeFiles.h"
#include "overlays/OverlayWebView.h"
#include "platform/appkit/Panel.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Json.h"
#include "platform/webkit/WKUserContentController.h"
#include "platform/webkit/WKWebView.h"

namespace tessaly {

class OverlayPanel : public platform::webkit::WKNavigationDelegate,
                     public std::enable_shared_from_this<OverlayPanel> {
 public:
  using CGPoint = platform::foundation::CGPoint;
  using CGSize = platform::foundation::CGSize;
  using CGRect = platform::foundation::CGRect;
  using Object = platform::foundation::Object;

  // The page every overlay panel shows.
  static constexpr const char* PAGE = "__runtime/overlay.html";

  // init(files:boot:). None when the boot object cannot be turned into a boot script, or when
  // no web view can be made here.
  static std::shared_ptr<OverlayPanel> make(std::shared_ptr<RuntimeFiles> files, const Object& boot);
  OverlayPanel(const OverlayPanel&) = delete;
  OverlayPanel& operator=(const OverlayPanel&) = delete;

  // Props for the page's render call; held (the last only) until the page has loaded.
  void render(const Object& props);
  // The pointer's screen location, or none when it is not over the panel.
  void pointer(std::optional<CGPoint> point);
  // Places the panel (through `place`) and orders it front without activating the application.
  void show();
  // Orders the panel out and tells the page the pointer left.
  void hide();
  // userContentController(_:didReceive:): one "qiv" message of the page.
  void received(const platform::webkit::WKScriptMessage& message);

  // WKNavigationDelegate. The view shows the overlay page only. The panels share one web-content
  // process with the application's other pages, so its end empties every panel: the page is
  // loaded again and, once it says "loaded", draws the last props it was given.
  platform::webkit::WKNavigationActionPolicy decidePolicyForNavigationAction(
      platform::webkit::WKWebView& webView, const platform::webkit::WKNavigationAction& action) override;
  void webContentProcessDidTerminate(platform::webkit::WKWebView& webView) override;

  std::shared_ptr<platform::appkit::Panel> panel;
  std::shared_ptr<OverlayWebView> webView;
  bool loaded = false;
  std::optional<Object> pending;
  // The panel's frame origin, in screen coordinates, for a panel of the given size.
  std::function<CGPoint(CGSize)> place;
  // Each page action, with the suggestion id that came with it.
  std::function<void(const std::string&, const std::optional<std::string>&)> onAction;
  CGSize size{26, 26};
  bool pointerInside = false;

 private:
  OverlayPanel() = default;
  void send(const Object& props);
  // The props the page drew last, for a page that was loaded anew.
  std::optional<Object> drawn_;
  void evaluate(const std::string& script);
  void applyFrame();
};

}  // namespace tessaly
