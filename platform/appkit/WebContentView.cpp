#include "platform/appkit/WebContentView.h"

#include <webkit2/webkit2.h>

#include "platform/appkit/Window.h"
#include "platform/appkit/WindowBackend.h"

namespace platform::appkit {

namespace {

// The page over a transparent background shows through where it draws nothing. (Web views are
// drawn by software, which needs no compositing window manager to show that.)
void applyBackground(webkit::WKWebView* webView, bool draws) {
  auto* widget = webView ? static_cast<GtkWidget*>(webView->nativeWidget()) : nullptr;
  if (!widget || !WEBKIT_IS_WEB_VIEW(widget)) return;
  GdkRGBA color = draws ? GdkRGBA{1, 1, 1, 1} : GdkRGBA{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(widget), &color);
}

}  // namespace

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
  applyBackground(webView_.get(), draws);
  if (auto w = window())
    if (auto* b = w->backend()) b->contentChanged();
}

}  // namespace platform::appkit
