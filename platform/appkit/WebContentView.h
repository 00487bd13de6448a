#pragma once
// A view that shows a web view (WKWebView is not a view of its own in this layer): the window
// that holds it shows the page at the view's place. The app window, the overlay panels and the
// quick-actions panel use it. Without a display the web view is a model as well (or a
// recording fake in tests) and the view only records.
#include <memory>

#include "platform/appkit/View.h"
#include "platform/webkit/WKWebView.h"

namespace platform::appkit {

class WebContentView : public View {
 public:
  WebContentView(foundation::CGRect frame, std::shared_ptr<webkit::WKWebView> webView);

  const std::shared_ptr<webkit::WKWebView>& webView() const { return webView_; }
  void setFrame(foundation::CGRect frame) override;

  // The "drawsBackground" setting: false shows the page over a transparent background.
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool draws);

 private:
  std::shared_ptr<webkit::WKWebView> webView_;
  bool drawsBackground_ = true;
};

}  // namespace platform::appkit
