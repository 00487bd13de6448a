// The display backend of windows on GTK 3: each visible window becomes a toplevel (a popup,
// placed exactly and left alone by the window manager, for borderless windows), its views and
// layers are drawn with cairo, web views are embedded at their view's place, and the pointer,
// buttons, wheel and keys over the window come back as events through the local monitors.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "platform/appkit/Cursor.h"
#include "platform/appkit/EventMonitor.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/WebContentView.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowBackend.h"

namespace platform::appkit {

namespace pf = platform::foundation;

namespace {

bool displayReady() {
  static const bool ready = [] {
    const char* off = std::getenv("TESSALY_NO_DISPLAY");
    if (off && std::strcmp(off, "1") == 0) return false;
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // The screen list follows the display's monitors, the primary one first.
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    int count = gdk_display_get_n_monitors(display);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary && count > 0) primary = gdk_display_get_monitor(display, 0);
    std::vector<GdkRectangle> geometry, work;
    std::vector<GdkMonitor*> order;
    if (primary) order.push_back(primary);
    for (int i = 0; i < count; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(display, i); m != primary) order.push_back(m);
    if (order.empty()) return true;
    GdkRectangle first;
    gdk_monitor_get_geometry(order.front(), &first);
    std::vector<Screen> screens;
    for (GdkMonitor* m : order) {
      GdkRectangle g, w;
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &w);
      // Top-left origin, y down, to bottom-left origin of the first screen, y up.
      auto flip = [&](const GdkRectangle& r) {
        return pf::CGRectMake(r.x - first.x, first.height - (r.y - first.y) - r.height, r.width, r.height);
      };
      screens.push_back(Screen{flip(g), flip(w)});
    }
    Screen::setScreens(std::move(screens));
    return true;
  }();
  return ready;
}

// The height that turns screen coordinates (bottom-left origin) into the display's (top-left).
double screenHeight() {
  auto screens = Screen::screens();
  return screens.empty() ? 0 : screens.front().frame.size.height;
}

void roundedRectPath(cairo_t* cr, const pf::CGRect& r, double rx, double ry) {
  rx = std::min(rx, r.width() / 2);
  ry = std::min(ry, r.height() / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
    return;
  }
  // Elliptical corners: draw unit-circle arcs in a scaled space.
  auto corner = [&](double cx, double cy, double a0, double a1) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, a0, a1);
    cairo_restore(cr);
  };
  cairo_new_sub_path(cr);
  corner(r.maxX() - rx, r.minY() + ry, -M_PI / 2, 0);
  corner(r.maxX() - rx, r.maxY() - ry, 0, M_PI / 2);
  corner(r.minX() + rx, r.maxY() - ry, M_PI / 2, M_PI);
  corner(r.minX() + rx, r.minY() + ry, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void addPath(cairo_t* cr, const BezierPath& path) {
  for (const auto& e : path.elements()) {
    switch (e.kind) {
      case PathElement::Kind::rect:
        cairo_rectangle(cr, e.rect.minX(), e.rect.minY(), e.rect.width(), e.rect.height());
        break;
      case PathElement::Kind::roundedRect:
        roundedRectPath(cr, e.rect, e.cornerWidth, e.cornerHeight);
        break;
      case PathElement::Kind::oval:
        if (e.rect.width() > 0 && e.rect.height() > 0) {
          cairo_save(cr);
          cairo_translate(cr, e.rect.midX(), e.rect.midY());
          cairo_scale(cr, e.rect.width() / 2, e.rect.height() / 2);
          cairo_new_sub_path(cr);
          cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
          cairo_restore(cr);
        }
        break;
      case PathElement::Kind::moveTo:
        cairo_move_to(cr, e.rect.origin.x, e.rect.origin.y);
        break;
      case PathElement::Kind::lineTo:
        cairo_line_to(cr, e.rect.origin.x, e.rect.origin.y);
        break;
      case PathElement::Kind::close:
        cairo_close_path(cr);
        break;
    }
  }
}

void setColor(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// The device rectangles that drawing touched: without a compositing manager a window that is
// not opaque is shaped to them, or its transparent parts would hide what lies below.
using Painted = std::vector<cairo_rectangle_int_t>;

void notePainted(cairo_t* cr, Painted* painted, bool stroke) {
  if (!painted) return;
  double x0, y0, x1, y1;
  if (stroke)
    cairo_stroke_extents(cr, &x0, &y0, &x1, &y1);
  else
    cairo_fill_extents(cr, &x0, &y0, &x1, &y1);
  if (!(x1 > x0) || !(y1 > y0)) return;
  double xs[] = {x0, x1, x0, x1}, ys[] = {y0, y0, y1, y1};
  double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
  for (int i = 0; i < 4; ++i) {
    double x = xs[i], y = ys[i];
    cairo_user_to_device(cr, &x, &y);
    minX = std::min(minX, x), minY = std::min(minY, y), maxX = std::max(maxX, x), maxY = std::max(maxY, y);
  }
  cairo_rectangle_int_t r;
  r.x = static_cast<int>(std::floor(minX));
  r.y = static_cast<int>(std::floor(minY));
  r.width = static_cast<int>(std::ceil(maxX)) - r.x;
  r.height = static_cast<int>(std::ceil(maxY)) - r.y;
  painted->push_back(r);
}

void drawLayer(cairo_t* cr, const Layer& layer, Painted* painted) {
  if (layer.isHidden()) return;
  cairo_save(cr);
  pf::CGRect f = layer.frame();
  pf::CGRect b = layer.bounds();
  cairo_translate(cr, f.minX() - b.minX(), f.minY() - b.minY());
  if (layer.masksToBounds()) {
    cairo_rectangle(cr, b.minX(), b.minY(), b.width(), b.height());
    cairo_clip(cr);
  }
  bool group = layer.opacity() < 1;
  if (group) cairo_push_group(cr);
  if (auto bg = layer.backgroundColor()) {
    setColor(cr, *bg);
    roundedRectPath(cr, b, layer.cornerRadius(), layer.cornerRadius());
    notePainted(cr, painted, false);
    cairo_fill(cr);
  }
  if (auto* shape = dynamic_cast<const ShapeLayer*>(&layer)) {
    if (auto fill = shape->fillColor(); fill && !shape->path().isEmpty()) {
      addPath(cr, shape->path());
      setColor(cr, *fill);
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
      notePainted(cr, painted, false);
      cairo_fill(cr);
    }
    if (auto stroke = shape->strokeColor(); stroke && !shape->path().isEmpty()) {
      addPath(cr, shape->path());
      setColor(cr, *stroke);
      cairo_set_line_width(cr, shape->lineWidth());
      notePainted(cr, painted, true);
      cairo_stroke(cr);
    }
  }
  for (const auto& sub : layer.sublayers()) drawLayer(cr, *sub, painted);
  if (group) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, layer.opacity());
  }
  cairo_restore(cr);
}

// Draws a view and its subviews; cairo is set to the superview's coordinates.
void drawView(cairo_t* cr, View& view, bool parentFlipped, Painted* painted) {
  if (view.isHidden()) return;
  cairo_save(cr);
  pf::CGRect f = view.frame();
  cairo_translate(cr, f.minX(), f.minY());
  if (parentFlipped != view.isFlipped()) {
    cairo_translate(cr, 0, f.height());
    cairo_scale(cr, 1, -1);
  }
  cairo_rectangle(cr, 0, 0, f.width(), f.height());
  cairo_clip(cr);
  bool group = view.alphaValue() < 1;
  if (group) cairo_push_group(cr);
  if (view.needsDisplay()) view.display();
  for (const auto& shape : view.drawnShapes()) {
    addPath(cr, shape.path);
    setColor(cr, shape.color);
    if (shape.kind == DrawnShape::Kind::fill) {
      notePainted(cr, painted, false);
      cairo_fill(cr);
    } else {
      cairo_set_line_width(cr, shape.lineWidth);
      notePainted(cr, painted, true);
      cairo_stroke(cr);
    }
  }
  if (const auto& layer = view.layer()) {
    // The root layer's bounds follow the view; the view's own coordinates are the layer's.
    drawLayer(cr, *layer, painted);
  }
  for (const auto& sub : view.subviews()) drawView(cr, *sub, view.isFlipped(), painted);
  if (group) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, view.alphaValue());
  }
  cairo_restore(cr);
}

template <typename F>
void forEachView(const std::shared_ptr<View>& view, const F& f) {
  if (!view) return;
  f(view);
  for (const auto& sub : view->subviews()) forEachView(sub, f);
}

class GtkWindowBackend : public WindowBackend {
 public:
  explicit GtkWindowBackend(Window& window) : window_(window) {
    bool titled = (window.styleMask() & WindowStyle::titled) != 0;
    toplevel_ = gtk_window_new(titled ? GTK_WINDOW_TOPLEVEL : GTK_WINDOW_POPUP);
    g_object_ref_sink(toplevel_);
    gtk_widget_set_app_paintable(toplevel_, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(toplevel_)))
      gtk_widget_set_visual(toplevel_, rgba);
    gtk_window_set_decorated(GTK_WINDOW(toplevel_), titled);
    fixed_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(toplevel_), fixed_);
    canvas_ = gtk_drawing_area_new();
    gtk_fixed_put(GTK_FIXED(fixed_), canvas_, 0, 0);
    g_signal_connect(canvas_, "draw", G_CALLBACK(onDraw), this);
    gtk_widget_add_events(toplevel_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                         GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK |
                                         GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
    g_signal_connect(toplevel_, "motion-notify-event", G_CALLBACK(onMotion), this);
    g_signal_connect(toplevel_, "leave-notify-event", G_CALLBACK(onLeave), this);
    g_signal_connect(toplevel_, "button-press-event", G_CALLBACK(onButton), this);
    g_signal_connect(toplevel_, "button-release-event", G_CALLBACK(onButton), this);
    g_signal_connect(toplevel_, "scroll-event", G_CALLBACK(onScroll), this);
    g_signal_connect(toplevel_, "key-press-event", G_CALLBACK(onKey), this);
    g_signal_connect(toplevel_, "key-release-event", G_CALLBACK(onKey), this);
    g_signal_connect(toplevel_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(toplevel_, "realize", G_CALLBACK(onRealize), this);
    contentChanged();
  }

  ~GtkWindowBackend() override {
    if (tick_) gtk_widget_remove_tick_callback(toplevel_, tick_);
    releaseEmbedded();
    gtk_widget_destroy(toplevel_);
    g_object_unref(toplevel_);
    if (shape_) cairo_region_destroy(shape_);
  }

  void sync() override {
    pf::CGRect f = window_.frame();
    double H = screenHeight();
    int x = static_cast<int>(std::lround(f.minX()));
    int y = static_cast<int>(std::lround(H - f.maxY()));
    int w = std::max(1, static_cast<int>(std::lround(f.width())));
    int h = std::max(1, static_cast<int>(std::lround(f.height())));
    pf::CGRect c = window_.contentRect();
    int cw = std::max(1, static_cast<int>(std::lround(c.width())));
    int ch = std::max(1, static_cast<int>(std::lround(c.height())));
    gtk_widget_set_size_request(canvas_, cw, ch);
    gtk_window_move(GTK_WINDOW(toplevel_), x, y);
    if ((window_.styleMask() & WindowStyle::titled) == 0) {
      gtk_widget_set_size_request(toplevel_, w, h);
      gtk_window_resize(GTK_WINDOW(toplevel_), w, h);
    } else {
      gtk_window_resize(GTK_WINDOW(toplevel_), cw, ch);
      gtk_window_set_title(GTK_WINDOW(toplevel_), window_.title().c_str());
    }
    gtk_window_set_keep_above(GTK_WINDOW(toplevel_), window_.level() > WindowLevels::normal);
    gtk_window_set_accept_focus(GTK_WINDOW(toplevel_), window_.canBecomeKeyWindow());
    gtk_window_set_focus_on_map(GTK_WINDOW(toplevel_), window_.canBecomeKeyWindow());
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(toplevel_), window_.level() > WindowLevels::normal);
    placeEmbedded();
    applyInput();
    applyOpacity();
    if (window_.isVisible() && !gtk_widget_get_visible(toplevel_)) {
      gtk_widget_show_all(toplevel_);
      applyInput();
    } else if (!window_.isVisible() && gtk_widget_get_visible(toplevel_)) {
      gtk_widget_hide(toplevel_);
    }
    redraw();
  }

  void redraw() override { gtk_widget_queue_draw(canvas_); }

  void contentChanged() override {
    // Web views of the content tree are embedded; the ones that left it are let go.
    std::set<GtkWidget*> now;
    forEachView(window_.contentView(), [&](const std::shared_ptr<View>& v) {
      auto* web = dynamic_cast<WebContentView*>(v.get());
      if (!web || !web->webView()) return;
      auto* widget = static_cast<GtkWidget*>(web->webView()->nativeWidget());
      if (!widget) return;
      now.insert(widget);
      if (gtk_widget_get_parent(widget) != fixed_) {
        g_object_ref(widget);
        if (GtkWidget* parent = gtk_widget_get_parent(widget))
          gtk_container_remove(GTK_CONTAINER(parent), widget);
        gtk_fixed_put(GTK_FIXED(fixed_), widget, 0, 0);
        g_object_unref(widget);
        gtk_widget_add_events(widget,
                              GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_ENTER_NOTIFY_MASK);
        g_signal_connect(widget, "motion-notify-event", G_CALLBACK(onMotion), this);
        g_signal_connect(widget, "enter-notify-event", G_CALLBACK(onMotion), this);
        g_signal_connect(widget, "leave-notify-event", G_CALLBACK(onLeave), this);
        if (window_.isVisible()) gtk_widget_show(widget);
      }
    });
    for (GtkWidget* old : embedded_)
      if (!now.count(old) && gtk_widget_get_parent(old) == fixed_) {
        g_signal_handlers_disconnect_by_data(old, this);
        gtk_container_remove(GTK_CONTAINER(fixed_), old);
      }
    embedded_.assign(now.begin(), now.end());
    placeEmbedded();
    redraw();
  }

  void cursorChanged() override {
    GdkWindow* gdk = gtk_widget_get_window(toplevel_);
    if (!gdk) return;
    GdkCursor* cursor =
        gdk_cursor_new_from_name(gdk_window_get_display(gdk), Cursor::current()->name.c_str());
    gdk_window_set_cursor(gdk, cursor);
    if (cursor) g_object_unref(cursor);
  }

  void* nativeWindow() const override { return toplevel_; }

 private:
  void releaseEmbedded() {
    for (GtkWidget* w : embedded_) {
      if (gtk_widget_get_parent(w) != fixed_) continue;
      g_signal_handlers_disconnect_by_data(w, this);
      gtk_container_remove(GTK_CONTAINER(fixed_), w);
    }
    embedded_.clear();
  }

  void placeEmbedded() {
    double ch = window_.contentRect().height();
    forEachView(window_.contentView(), [&](const std::shared_ptr<View>& v) {
      auto* web = dynamic_cast<WebContentView*>(v.get());
      if (!web || !web->webView()) return;
      auto* widget = static_cast<GtkWidget*>(web->webView()->nativeWidget());
      if (!widget || gtk_widget_get_parent(widget) != fixed_) return;
      pf::CGRect r = v->convertRectToWindow(v->bounds());
      gtk_fixed_move(GTK_FIXED(fixed_), widget, static_cast<int>(std::lround(r.minX())),
                     static_cast<int>(std::lround(ch - r.maxY())));
      gtk_widget_set_size_request(widget, std::max(1, static_cast<int>(std::lround(r.width()))),
                                  std::max(1, static_cast<int>(std::lround(r.height()))));
    });
  }

  void applyInput() {
    GdkWindow* gdk = gtk_widget_get_window(toplevel_);
    if (!gdk) return;
    if (window_.ignoresMouseEvents()) {
      cairo_region_t* none = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, none, 0, 0);
      cairo_region_destroy(none);
    } else {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
  }

  void applyOpacity() {
    double now = CACurrentMediaTime();
    gtk_widget_set_opacity(toplevel_, window_.presentationAlpha(now));
    bool animating = false;
    for (const auto& a : window_.animations())
      if (a.property == WindowAnimation::Property::alphaValue && now < a.start + a.duration) animating = true;
    if (animating && !tick_) {
      tick_ = gtk_widget_add_tick_callback(toplevel_, onTick, this, nullptr);
    }
  }

  static gboolean onTick(GtkWidget*, GdkFrameClock*, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    double now = CACurrentMediaTime();
    gtk_widget_set_opacity(self->toplevel_, self->window_.presentationAlpha(now));
    for (const auto& a : self->window_.animations())
      if (a.property == WindowAnimation::Property::alphaValue && now < a.start + a.duration)
        return G_SOURCE_CONTINUE;
    self->tick_ = 0;
    return G_SOURCE_REMOVE;
  }

  static void onRealize(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    self->applyInput();
    self->cursorChanged();
  }

  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    Window& w = self->window_;
    double height = gtk_widget_get_allocated_height(widget);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    Color bg = w.backgroundColor();
    if (w.isOpaque()) bg.alpha = 1;
    setColor(cr, bg);
    cairo_paint(cr);
    cairo_restore(cr);
    // Window coordinates: origin at the bottom left, y up.
    cairo_translate(cr, 0, height);
    cairo_scale(cr, 1, -1);
    bool shaped = !w.isOpaque() && !gdk_screen_is_composited(gtk_widget_get_screen(self->toplevel_));
    Painted painted;
    if (auto content = w.contentView()) drawView(cr, *content, false, shaped ? &painted : nullptr);
    if (shaped) self->shapeTo(painted);
    return FALSE;
  }

  void shapeTo(const Painted& painted) {
    GdkWindow* gdk = gtk_widget_get_window(toplevel_);
    if (!gdk) return;
    cairo_region_t* region = cairo_region_create();
    for (const auto& r : painted) cairo_region_union_rectangle(region, &r);
    for (GtkWidget* web : embedded_) {
      if (gtk_widget_get_parent(web) != fixed_ || !gtk_widget_get_visible(web)) continue;
      GtkAllocation a;
      gtk_widget_get_allocation(web, &a);
      cairo_rectangle_int_t r{a.x, a.y, a.width, a.height};
      cairo_region_union_rectangle(region, &r);
    }
    if (shape_ && cairo_region_equal(shape_, region)) {
      cairo_region_destroy(region);
      return;
    }
    if (shape_) cairo_region_destroy(shape_);
    shape_ = region;
    gdk_window_shape_combine_region(gdk, shape_, 0, 0);
  }

  // A pointer position of a GTK event, in this window's coordinates.
  pf::CGPoint windowPoint(GdkEvent* event) {
    double rx = 0, ry = 0;
    gdk_event_get_root_coords(event, &rx, &ry);
    double H = screenHeight();
    pf::CGPoint screen{rx, H - ry};
    Event::setMouseLocation(screen);
    pf::CGRect f = window_.frame();
    return {screen.x - f.origin.x, screen.y - f.origin.y};
  }

  void dispatch(Event e) {
    e.window = window_.weak_from_this();
    e.timestamp = CACurrentMediaTime();
    EventMonitor::dispatch(e);
  }

  static gboolean onMotion(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    Event e;
    e.type = EventType::mouseMoved;
    e.locationInWindow = self->windowPoint(event);
    self->dispatch(e);
    return FALSE;
  }

  static gboolean onLeave(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    Event e;
    e.type = EventType::mouseMoved;
    e.locationInWindow = self->windowPoint(event);
    // Moving from the toplevel onto an embedded view is no leaving: the point stays inside.
    self->dispatch(e);
    return FALSE;
  }

  static gboolean onButton(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    bool down = event->type == GDK_BUTTON_PRESS;
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return FALSE;
    Event e;
    if (event->button == 3)
      e.type = down ? EventType::rightMouseDown : EventType::rightMouseUp;
    else if (event->button == 1)
      e.type = down ? EventType::leftMouseDown : EventType::leftMouseUp;
    else
      e.type = down ? EventType::otherMouseDown : EventType::otherMouseUp;
    e.clickCount = 1;
    e.locationInWindow = self->windowPoint(reinterpret_cast<GdkEvent*>(event));
    std::uint32_t bit = event->button == 1 ? 1 : event->button == 3 ? 2 : 4;
    std::uint32_t pressed = Event::pressedMouseButtons();
    Event::setPressedMouseButtons(down ? (pressed | bit) : (pressed & ~bit));
    self->dispatch(e);
    return FALSE;
  }

  static gboolean onScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    Event e;
    e.type = EventType::scrollWheel;
    e.locationInWindow = self->windowPoint(reinterpret_cast<GdkEvent*>(event));
    double dx = 0, dy = 0;
    if (gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &dx, &dy)) {
      e.hasPreciseScrollingDeltas = true;
      e.scrollingDeltaX = -dx;
      e.scrollingDeltaY = -dy;
    } else {
      e.scrollingDeltaY = event->direction == GDK_SCROLL_UP     ? 1
                          : event->direction == GDK_SCROLL_DOWN ? -1
                                                                : 0;
      e.scrollingDeltaX = event->direction == GDK_SCROLL_LEFT    ? 1
                          : event->direction == GDK_SCROLL_RIGHT ? -1
                                                                 : 0;
    }
    self->dispatch(e);
    return FALSE;
  }

  static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    Event e;
    e.type = event->type == GDK_KEY_PRESS ? EventType::keyDown : EventType::keyUp;
    e.keyCode = static_cast<std::uint16_t>(event->hardware_keycode);
    gunichar c = gdk_keyval_to_unicode(event->keyval);
    if (c) {
      char buf[8] = {0};
      g_unichar_to_utf8(c, buf);
      e.characters = buf;
      e.charactersIgnoringModifiers = buf;
    }
    if (event->state & GDK_SHIFT_MASK) e.modifierFlags |= ModifierFlags::shift;
    if (event->state & GDK_CONTROL_MASK) e.modifierFlags |= ModifierFlags::control;
    if (event->state & GDK_MOD1_MASK) e.modifierFlags |= ModifierFlags::option;
    if (event->state & (GDK_SUPER_MASK | GDK_META_MASK)) e.modifierFlags |= ModifierFlags::command;
    self->dispatch(e);
    return FALSE;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    // The close button asks the window, which decides; GTK never destroys it by itself.
    auto keep = self->window_.shared_from_this();
    self->window_.performClose();
    return TRUE;
  }

  Window& window_;
  GtkWidget* toplevel_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* canvas_ = nullptr;
  std::vector<GtkWidget*> embedded_;
  guint tick_ = 0;
  cairo_region_t* shape_ = nullptr;
};

}  // namespace

std::unique_ptr<WindowBackend> WindowBackend::make(Window& window) {
  if (!displayReady()) return nullptr;
  return std::make_unique<GtkWindowBackend>(window);
}

bool WindowBackend::available() { return displayReady(); }

}  // namespace platform::appkit
