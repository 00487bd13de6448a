/*
 * Passes pointer events to the base class first, then reports the pointer's current screen
 * position through onPointer. updateTrackingAreas installs the tracking area that requests these
 * events. The view must be owned by a shared_ptr, because that area gets it as a weak pointer.
 */
#include "overlays/OverlayWebView.h"

#include "platform/appkit/Cursor.h"
#include "platform/appkit/Event.h"

namespace tessaly {

namespace ak = platform::appkit;

std::shared_ptr<OverlayWebView> OverlayWebView::make(
    CGRect frame, std::shared_ptr<platform::webkit::WKWebViewConfiguration> configuration) {
  auto web = platform::webkit::WKWebView::make(frame, std::move(configuration));
  if (!web) return nullptr;
  return std::make_shared<OverlayWebView>(frame, std::move(web));
}

OverlayWebView::OverlayWebView(CGRect frame, std::shared_ptr<platform::webkit::WKWebView> webView)
    : WebContentView(frame, std::move(webView)) {}

void OverlayWebView::updateTrackingAreas() {
  WebContentView::updateTrackingAreas();
  // Without removing the previous area, each update would add another and one movement could be
  // reported several times.
  if (hoverArea) removeTrackingArea(hoverArea);
  // The empty rectangle does not matter: the options make the area follow the visible rectangle.
  hoverArea = ak::TrackingArea::make(CGRect{}, HOVER_OPTIONS, weak_from_this());
  addTrackingArea(hoverArea);
}

void OverlayWebView::mouseMoved(const ak::Event& event) {
  WebContentView::mouseMoved(event);
  if (onPointer) onPointer(ak::Event::mouseLocation());
}

void OverlayWebView::mouseEntered(const ak::Event& event) {
  WebContentView::mouseEntered(event);
  if (onPointer) onPointer(ak::Event::mouseLocation());
}

void OverlayWebView::mouseExited(const ak::Event& event) {
  WebContentView::mouseExited(event);
  if (onPointer) onPointer(std::nullopt);
}

void OverlayWebView::cursorUpdate(const ak::Event& event) {
  // The page never picks the cursor over an overlay: it stays the arrow.
  ak::Cursor::arrow()->set();
}

}  // namespace tessaly
