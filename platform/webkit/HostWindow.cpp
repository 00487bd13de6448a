#include "platform/webkit/HostWindow.h"

#include <gtk/gtk.h>

#include "platform/webkit/WKWebView.h"

namespace platform::webkit {

HostWindow::HostWindow(foundation::CGRect contentRect) : contentRect_(contentRect) {}

HostWindow::~HostWindow() {
  detach();
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void HostWindow::detach() {
  if (!contentView_ || !window_) return;
  auto* widget = static_cast<GtkWidget*>(contentView_->nativeWidget());
  // Removing (not destroying) the child: the view may live on elsewhere.
  if (widget && gtk_widget_get_parent(widget) == GTK_WIDGET(window_))
    gtk_container_remove(GTK_CONTAINER(window_), widget);
}

void HostWindow::setContentView(std::shared_ptr<WKWebView> view) {
  detach();
  contentView_ = std::move(view);
  if (!contentView_) return;
  auto* widget = static_cast<GtkWidget*>(contentView_->nativeWidget());
  if (!widget) return;
  if (!window_) {
    // An off-screen toplevel: the page is laid out and runs at full speed, and nothing is
    // ever mapped on a screen.
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(contentRect_.size.width),
                                static_cast<int>(contentRect_.size.height));
    window_ = window;
  }
  if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
  gtk_container_add(GTK_CONTAINER(window_), widget);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

}  // namespace platform::webkit
