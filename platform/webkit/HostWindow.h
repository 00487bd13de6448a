#pragma once
// A borderless window that hosts a web view and is never ordered in: the page runs (and, for
// the real backend, is laid out and painted off screen) without anything reaching the screen.
#include <memory>

#include "platform/foundation/Geometry.h"

namespace platform::webkit {

class WKWebView;

class HostWindow {
 public:
  // init(contentRect:styleMask: .borderless, backing: .buffered, defer: true).
  explicit HostWindow(foundation::CGRect contentRect);
  ~HostWindow();  // destroys the toolkit window; the content view lives on while others hold it
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  foundation::CGRect contentRect() const { return contentRect_; }
  // Holds the view strongly, as a window holds its content view.
  void setContentView(std::shared_ptr<WKWebView> view);
  const std::shared_ptr<WKWebView>& contentView() const { return contentView_; }
  bool isVisible() const { return false; }

 private:
  void detach();
  foundation::CGRect contentRect_;
  std::shared_ptr<WKWebView> contentView_;
  void* window_ = nullptr;  // GtkWidget* of the off-screen toplevel, made for a real view only
};

}  // namespace platform::webkit
