#include "platform/appkit/WebContentView.h"

#include "platform/appkit/Window.h"
#include "platform/appkit/WindowBackend.h"

namespace platform::appkit {

WebContentView::WebContentView(foundation::CGRect frame, std::shared_ptr<webkit::WKWebView> webView)
    : View(frame), webView_(std::move(webView)) {
  if (webView_) webView_->setFrame(foundation::CGRectMake(0, 0, frame.size.width, frame.size.height));
}

void WebContentView::setFrame(foundation::CGRect frame) {
  View::setFrame(frame);
  if (webView_) webView_->setFrame(foundation::CGRectMake(0, 0, frame.size.width, frame.size.height));
  if (auto w = window())
    if (auto* b = w->backend()) b->contentChanged();
}

void WebContentView::setDrawsBackground(bool draws) {
  drawsBackground_ = draws;
  if (auto w = window())
    if (auto* b = w->backend()) b->contentChanged();
}

}  // namespace platform::appkit
