// The display backend of windows on GTK 3: each visible window becomes a toplevel (a popup,
// placed exactly and left alone by the window manager, for borderless windows), its views and
// layers are drawn with cairo, web views are embedded at their view's place, and the pointer,
// buttons, wheel and keys over the window come back as events through the local monitors.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "platform/appkit/ContentImage.h"
#include "platform/appkit/Cursor.h"
#include "platform/appkit/EventMonitor.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/ScreenDisplay.h"
#include "platform/appkit/WebContentView.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowBackend.h"

// Xlib last: its macros (None, Bool, Status, True, False) would rename what stands above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False

namespace platform::appkit {

namespace pf = platform::foundation;

namespace {

bool displayReady() { return watchDisplayScreens(); }

bool sameRegion(const cairo_region_t* a, const cairo_region_t* b) {
  if (!a || !b) return a == b;
  return cairo_region_equal(a, b);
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
    // An alpha channel lets a compositor show clear parts as clear; without one, shapes do.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(toplevel_))) {
      gtk_widget_set_visual(toplevel_, rgba);
      rgba_ = true;
    }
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
    // Connected before any web view is embedded, so that it runs first.
    g_signal_connect(toplevel_, "visibility-notify-event", G_CALLBACK(onVisibility), this);
    contentChanged();
  }

  ~GtkWindowBackend() override {
    if (tick_) gtk_widget_remove_tick_callback(toplevel_, tick_);
    if (renderIdle_) g_source_remove(renderIdle_);
    if (freshTimer_) g_source_remove(freshTimer_);
    if (keyboardGrabbed_) gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(toplevel_)));
    releaseEmbedded();
    gtk_widget_destroy(toplevel_);
    g_object_unref(toplevel_);
    for (cairo_region_t* r : {webDrawn_, freshRegion_, bounding_, input_, damage_})
      if (r) cairo_region_destroy(r);
    if (webImage_) cairo_surface_destroy(webImage_);
  }

  void sync() override {
    pf::CGRect f = window_.frame();
    pf::CGRect root = Screen::rectToRoot(f);
    int x = static_cast<int>(std::lround(root.minX()));
    int y = static_cast<int>(std::lround(root.minY()));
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
    applyOpacity();
    if (cw != content_.width() || ch != content_.height()) dirty_ = true;
    // A compositor came or went: colours are drawn another way.
    if (!content_.empty() && content_.solid() != shapedScreen()) dirty_ = true;
    bool shown = false;
    if (window_.isVisible() && !gtk_widget_get_visible(toplevel_)) {
      shown = true;
      // Shaped before it is mapped, so that not even its first frame covers what lies below:
      // a page not pictured yet counts as drawn nowhere until its first picture.
      gtk_widget_realize(toplevel_);
      if (dirty_) render();
      pictureWebViews();
      applyShapes();
      gtk_widget_show_all(toplevel_);
    } else if (!window_.isVisible() && gtk_widget_get_visible(toplevel_)) {
      if (staysMapped())
        applyShapes();
      else
        gtk_widget_hide(toplevel_);
    }
    if (window_.isVisible()) {
      if (dirty_) render();
      applyShapes();
    }
    // A window with clear parts is painted again where its drawing changed (the toolkit paints
    // a window it maps, and the X server asks for what a shape uncovers): the same window set
    // again as it was, or taking clicks elsewhere, paints nothing and has its pages draw nothing.
    if (clearParts() && !shown)
      queueDamage();
    else
      gtk_widget_queue_draw(canvas_);
    keyChanged();
  }

  // Drawn again before the next frame; the shape changes with what is drawn, in the same turn.
  void redraw() override {
    dirty_ = true;
    if (!renderIdle_) renderIdle_ = g_idle_add_full(G_PRIORITY_HIGH_IDLE + 10, onRenderIdle, this, nullptr);
  }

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
        // Before the page's own drawing: the shapes change with the frame, not after it.
        g_signal_connect(widget, "draw", G_CALLBACK(onWebDraw), this);
        g_signal_connect(widget, "notify::is-loading", G_CALLBACK(onWebLoading), this);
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
  Work work() const override { return work_; }

  // A borderless window is override-redirect: no window manager hands it the keyboard, so it
  // asks the X server itself, with the server's own time of the request (one older than the
  // last change of focus, the click that made it key, would be refused), and remembers the
  // window that had the keyboard to give it back when it stops being key. Titled windows are
  // focused by the window manager.
  void keyChanged() override {
    bool key =
        window_.isKeyWindow() && window_.isVisible() && (window_.styleMask() & WindowStyle::titled) == 0;
    if (key == holdsKeyboard_) return;
    GdkWindow* gdk = gtk_widget_get_window(toplevel_);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
    if (key && !gtk_widget_get_mapped(toplevel_)) return;  // asked again once it is mapped
    ::Display* display = GDK_WINDOW_XDISPLAY(gdk);
    ::Window own = GDK_WINDOW_XID(gdk);
    GdkDisplay* gdisplay = gdk_window_get_display(gdk);
    gdk_x11_display_error_trap_push(gdisplay);
    ::Window focused = 0;
    int revert = 0;
    XGetInputFocus(display, &focused, &revert);
    if (key) {
      // PointerRoot (1) and no window (0) are nothing to give back to.
      previousFocus_ = focused > 1 && focused != own ? focused : 0;
      XSetInputFocus(display, own, RevertToParent, gdk_x11_get_server_time(gdk));
      // A window manager that sees the keyboard go to a window it does not manage may hand it
      // back to the last window it does; the keyboard is held as a menu holds it, and clicks
      // still go where they fall (a click elsewhere closes the card, which lets go).
      keyboardGrabbed_ =
          gdk_seat_grab(gdk_display_get_default_seat(gdisplay), gdk, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE,
                        nullptr, nullptr, nullptr, nullptr) == GDK_GRAB_SUCCESS;
      // Keys that reach the window go to its page.
      for (GtkWidget* web : embedded_)
        if (gtk_widget_get_parent(web) == fixed_) {
          gtk_widget_grab_focus(web);
          break;
        }
    } else {
      if (keyboardGrabbed_) gdk_seat_ungrab(gdk_display_get_default_seat(gdisplay));
      keyboardGrabbed_ = false;
    }
    if (!key && focused == own && previousFocus_) {
      // Only while the keyboard is still ours: a person who clicked elsewhere chose that.
      XSetInputFocus(display, previousFocus_, RevertToParent, gdk_x11_get_server_time(gdk));
    }
    XFlush(display);
    gdk_x11_display_error_trap_pop_ignored(gdisplay);
    holdsKeyboard_ = key;
    if (!key) previousFocus_ = 0;
  }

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
      int x = static_cast<int>(std::lround(r.minX())), y = static_cast<int>(std::lround(ch - r.maxY()));
      int trim = clearParts() ? trim_ : 0;
      int w = std::max(1, static_cast<int>(std::lround(r.width())));
      int h = std::max(1, static_cast<int>(std::lround(r.height())) - trim);
      // Placed again where it is, a view is laid out and drawn again whole (and its page
      // pictured whole), as a window following a field would have it at every step.
      int atX = 0, atY = 0, width = 0, height = 0;
      gtk_container_child_get(GTK_CONTAINER(fixed_), widget, "x", &atX, "y", &atY, nullptr);
      gtk_widget_get_size_request(widget, &width, &height);
      if (atX != x || atY != y) gtk_fixed_move(GTK_FIXED(fixed_), widget, x, y);
      if (width != w || height != h) gtk_widget_set_size_request(widget, w, h);
    });
  }

  bool clearParts() const { return !window_.isOpaque() && (window_.styleMask() & WindowStyle::titled) == 0; }

  // A window with clear parts that shows web pages is hidden by its shapes alone once it has
  // been mapped: a page whose view is unmapped stops handing over its frames, and what it drew
  // meanwhile (a pill taken away, a card that shrank) would come back as a ghost when it is
  // shown again.
  bool staysMapped() const { return clearParts() && !embedded_.empty(); }

  // Whether clear parts must be cut away by the window's shape: there is no compositor, or
  // the window has no alpha channel for one.
  bool shapedScreen() const { return !rgba_ || !gdk_screen_is_composited(gtk_widget_get_screen(toplevel_)); }

  // Draws the content into the window's image and finds the drawn area, where it changed.
  // Windows with clear parts are drawn this way; opaque ones straight to the screen.
  void render() {
    dirty_ = false;
    if (!clearParts()) {
      content_.clear();
      return;
    }
    pf::CGRect c = window_.contentRect();
    int cw = std::max(1, static_cast<int>(std::lround(c.width())));
    int ch = std::max(1, static_cast<int>(std::lround(c.height())));
    int scale = std::max(1, gtk_widget_get_scale_factor(toplevel_));
    long long read = content_.pixelsRead();
    cairo_region_t* changed = content_.update(window_.contentView().get(), window_.backgroundColor(), cw, ch,
                                              scale, shapedScreen());
    work_.contentRead += content_.pixelsRead() - read;
    if (!damage_) damage_ = cairo_region_create();
    cairo_region_union(damage_, changed);
    cairo_region_destroy(changed);
  }

  // Has the part of the window whose drawing changed painted again.
  void queueDamage() {
    if (!damage_ || cairo_region_is_empty(damage_)) return;
    gtk_widget_queue_draw_region(canvas_, damage_);
    cairo_region_destroy(damage_);
    damage_ = nullptr;
  }

  // A page still loading has no frame yet, and asking the view for one, on screen or in a
  // picture, blocks this thread until the page's process draws or half a second passes. The
  // process can't draw before this thread answers the page's requests for its files, so a
  // window redrawn on a timer (panels following a field) would keep the page from ever
  // loading. Until it has, its view draws nothing (and counts as drawn nowhere); then it is
  // drawn again, since what the page drew while loading may have been its last change.
  static bool pageLoading(GtkWidget* web) {
    return WEBKIT_IS_WEB_VIEW(web) && webkit_web_view_is_loading(WEBKIT_WEB_VIEW(web));
  }
  static void onWebLoading(GtkWidget* web, GParamSpec*, gpointer) {
    if (!pageLoading(web)) gtk_widget_queue_draw(web);
  }

  // Where the window's web views draw, found by drawing each page once more into an image of
  // its own (the page then draws itself on the screen). The shapes hold what the pages show,
  // on a screen with or without compositing: a page that could not be pictured (not yet
  // realized, or its picture came out empty) counts as drawn nowhere, never everywhere, so a
  // page that has not drawn yet never blacks out the screen nor swallows its clicks.
  void pictureWebViews() {
    if (webDrawn_) cairo_region_destroy(webDrawn_);
    webDrawn_ = cairo_region_create();
    if (!clearParts()) return;
    for (GtkWidget* web : embedded_)
      if (gtk_widget_get_parent(web) == fixed_ && gtk_widget_get_mapped(web)) pictureWebView(web, nullptr);
  }

  // Pictures a part of one web view (`part` in the view's coordinates; null for all of it) and
  // puts what it draws there in place of what was known of that part.
  void pictureWebView(GtkWidget* web, const GdkRectangle* part) {
    GtkAllocation a;
    gtk_widget_get_allocation(web, &a);
    if (pageLoading(web)) {
      // Nothing to picture yet, and asking would block: the view draws nothing meanwhile.
      cairo_rectangle_int_t all{a.x, a.y, a.width, a.height};
      if (webDrawn_) cairo_region_subtract_rectangle(webDrawn_, &all);
      return;
    }
    pf::CGRect c = window_.contentRect();
    int w = std::min(a.width, std::max(1, static_cast<int>(std::lround(c.width()))));
    int h = std::min(a.height, std::max(1, static_cast<int>(std::lround(c.height()))));
    GdkRectangle all{0, 0, w, h}, area;
    if (!gdk_rectangle_intersect(part ? part : &all, &all, &area)) return;
    int scale = std::max(1, gtk_widget_get_scale_factor(toplevel_));
    // Kept while the pages fit in it: the page a row shorter or taller every time its store is
    // made anew would have a new image of a screen's size made and cleared each time.
    if (!webImage_ || w > webImageWidth_ || h > webImageHeight_ || scale != webImageScale_) {
      if (webImage_) cairo_surface_destroy(webImage_);
      webImage_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w * scale, h * scale);
      webImageWidth_ = w, webImageHeight_ = h, webImageScale_ = scale;
    }
    cairo_t* cr = cairo_create(webImage_);
    cairo_scale(cr, scale, scale);
    cairo_rectangle(cr, area.x, area.y, area.width, area.height);
    cairo_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    picturing_ = true;
    gtk_widget_draw(web, cr);
    picturing_ = false;
    cairo_destroy(cr);
    // Only the pictured part is read: a frame of a few changed rows costs those rows.
    cairo_surface_flush(webImage_);
    int stride = cairo_image_surface_get_stride(webImage_);
    unsigned char* origin = cairo_image_surface_get_data(webImage_) +
                            static_cast<std::ptrdiff_t>(area.y * scale) * stride + area.x * scale * 4;
    cairo_surface_t* piece = cairo_image_surface_create_for_data(
        origin, CAIRO_FORMAT_ARGB32, area.width * scale, area.height * scale, stride);
    cairo_region_t* region = drawnRegion(piece, scale, shapedScreen() ? 128 : 1, false);
    work_.pagesPictured += static_cast<long long>(area.width) * area.height;
    cairo_surface_destroy(piece);
    cairo_region_translate(region, a.x + area.x, a.y + area.y);
    cairo_rectangle_int_t known{a.x + area.x, a.y + area.y, area.width, area.height};
    if (!webDrawn_) webDrawn_ = cairo_region_create();
    cairo_region_subtract_rectangle(webDrawn_, &known);
    cairo_region_union(webDrawn_, region);
    cairo_region_destroy(region);
  }

  // A web view is about to draw itself on the screen: the part it draws is pictured first and
  // the shapes follow it in the same turn, before the new frame reaches the screen, so that a
  // card that shrinks or a pill that moves shows nowhere it has not drawn.
  static gboolean onWebDraw(GtkWidget* web, cairo_t* cr, gpointer data) {
    if (pageLoading(web)) return TRUE;
    auto* self = static_cast<GtkWindowBackend*>(data);
    // Pictured while hidden too, so that the shapes are right the moment it shows again.
    if (self->picturing_ || !self->clearParts()) return FALSE;
    GdkRectangle part;
    bool clipped = gdk_cairo_get_clip_rectangle(cr, &part);
    self->pictureWebView(web, clipped ? &part : nullptr);
    self->applyShapes();
    self->planFreshPicture();
    return FALSE;
  }

  // WebKit keeps each transparent page's pixels in a store of its own and lays every new frame
  // over it, so where a page became clear (a pill taken away or moved, a card that shrank) the
  // old pixels stay in the store and come back on the screen as a ghost. A store made anew has
  // none: a moment after a page has drawn, the view's height changes by one pixel (the last row
  // of a transparent page), which has the page drawn whole into a new store, until two pictures
  // in a row come out the same.
  void planFreshPicture() {
    if (freshTimer_) g_source_remove(freshTimer_);
    freshTimer_ = g_timeout_add(kFreshAfterMs, onFreshTimer, this);
  }

  static gboolean onFreshTimer(gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    self->freshTimer_ = 0;
    bool same =
        self->freshRegion_ && self->webDrawn_ && cairo_region_equal(self->freshRegion_, self->webDrawn_);
    if (self->freshRegion_) cairo_region_destroy(self->freshRegion_);
    self->freshRegion_ = nullptr;
    if (same || !self->webDrawn_) return G_SOURCE_REMOVE;
    self->freshRegion_ = cairo_region_copy(self->webDrawn_);
    self->trim_ = 1 - self->trim_;
    self->placeEmbedded();
    return G_SOURCE_REMOVE;
  }

  static gboolean onRenderIdle(gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    self->renderIdle_ = 0;
    if (self->window_.isVisible()) {
      if (self->dirty_) self->render();
      self->applyShapes();
    }
    if (self->clearParts())
      self->queueDamage();
    else
      gtk_widget_queue_draw(self->canvas_);
    return G_SOURCE_REMOVE;
  }

  // What the window has drawn: its own views and its web views' pages.
  cairo_region_t* drawnArea() const {
    const cairo_region_t* drawn = content_.drawn();
    cairo_region_t* all = drawn ? cairo_region_copy(drawn) : cairo_region_create();
    if (webDrawn_) cairo_region_union(all, webDrawn_);
    return all;
  }

  // The window's outline (where it shows) and its input area (where clicks reach it): without
  // compositing a window with clear parts shows only what is drawn, and hides altogether while
  // it is drawn less than half opaque; clicks reach only what is drawn, and nothing of a
  // window that ignores the mouse.
  void applyShapes() {
    GdkWindow* gdk = gtk_widget_get_window(toplevel_);
    if (!gdk) return;
    cairo_region_t* bounding = nullptr;
    cairo_region_t* input = nullptr;
    if (!window_.isVisible()) {
      // Hidden while it stays mapped: nothing shows, nothing is taken.
      bounding = cairo_region_create();
      input = cairo_region_create();
    } else if (clearParts()) {
      // With a compositor too the window shows and takes only what it drew: a clear pixel is
      // clear either way, and a page's frame that has not reached the screen yet shows nowhere.
      cairo_region_t* drawn = drawnArea();
      bounding = shapedScreen() && window_.presentationAlpha(CACurrentMediaTime()) < 0.5
                     ? cairo_region_create()
                     : cairo_region_copy(drawn);
      input = drawn;
    }
    if (window_.ignoresMouseEvents()) {
      if (input) cairo_region_destroy(input);
      input = cairo_region_create();
    }
    give(bounding, bounding_, ShapeBounding, gdk);
    give(input, input_, ShapeInput, gdk);
    shapesKnown_ = true;
  }

  // Hands a shape to the X window unless it is the one given last; keeps it. The outline goes
  // to the X server alone: told of it, the toolkit would paint only inside it, and a page that
  // draws where it had drawn nothing before would never be drawn, nor pictured.
  void give(cairo_region_t* wanted, cairo_region_t*& given, int kind, GdkWindow* gdk) {
    if (shapesKnown_ && sameRegion(wanted, given)) {
      if (wanted) cairo_region_destroy(wanted);
      return;
    }
    if (kind == ShapeInput) {
      // The toolkit keeps the input shape it is told of, and paints the same either way.
      gdk_window_input_shape_combine_region(gdk, wanted, 0, 0);
    } else if (GDK_IS_X11_WINDOW(gdk)) {
      ::Display* display = GDK_WINDOW_XDISPLAY(gdk);
      XserverRegion region = 0;  // none: the whole window
      if (wanted) {
        int n = cairo_region_num_rectangles(wanted);
        std::vector<XRectangle> rects(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
          cairo_rectangle_int_t r;
          cairo_region_get_rectangle(wanted, i, &r);
          rects[static_cast<std::size_t>(i)] = {static_cast<short>(r.x), static_cast<short>(r.y),
                                                static_cast<unsigned short>(r.width),
                                                static_cast<unsigned short>(r.height)};
        }
        region = XFixesCreateRegion(display, rects.data(), n);
      }
      XFixesSetWindowShapeRegion(display, GDK_WINDOW_XID(gdk), kind, 0, 0, region);
      if (region) XFixesDestroyRegion(display, region);
      XFlush(display);
    } else {
      gdk_window_shape_combine_region(gdk, wanted, 0, 0);
    }
    if (given) cairo_region_destroy(given);
    given = wanted;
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
    self->applyShapes();
    for (const auto& a : self->window_.animations())
      if (a.property == WindowAnimation::Property::alphaValue && now < a.start + a.duration)
        return G_SOURCE_CONTINUE;
    self->tick_ = 0;
    return G_SOURCE_REMOVE;
  }

  // A window hidden by its shapes is "fully obscured" for the X server, and a web view in a
  // window it believes obscured stops handing over its frames: what its page drew meanwhile
  // would be lost, and the old pixels would come back as a ghost. Such windows keep their
  // pages painting.
  static gboolean onVisibility(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    return self->clearParts() ? TRUE : FALSE;
  }

  static void onRealize(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    // A new native window has no shapes yet.
    self->shapesKnown_ = false;
    self->applyShapes();
    self->cursorChanged();
  }

  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    Window& w = self->window_;
    if (self->clearParts()) {
      if (cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr)) {
        for (int i = 0; i < clip->num_rectangles; ++i)
          self->work_.painted += std::lround(clip->rectangles[i].width * clip->rectangles[i].height);
        cairo_rectangle_list_destroy(clip);
      }
      if (self->dirty_ || self->content_.empty()) {
        self->render();
        self->applyShapes();
        // What changed beyond this paint's clip is painted by the next one.
        self->queueDamage();
      }
      if (self->content_.empty()) return FALSE;
      self->content_.paint(cr);
      return FALSE;
    }
    double height = gtk_widget_get_allocated_height(widget);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    Color bg = w.backgroundColor();
    if (w.isOpaque()) bg.alpha = 1;
    cairo_set_source_rgba(cr, bg.red, bg.green, bg.blue, bg.alpha);
    cairo_paint(cr);
    cairo_restore(cr);
    if (auto content = w.contentView()) drawViews(cr, *content, height);
    return FALSE;
  }

  // A pointer position of a GTK event, in this window's coordinates.
  pf::CGPoint windowPoint(GdkEvent* event) {
    double rx = 0, ry = 0;
    gdk_event_get_root_coords(event, &rx, &ry);
    pf::CGPoint screen = Screen::pointFromRoot({rx, ry});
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
  bool rgba_ = false;
  // The content drawn off screen (windows with clear parts), at the monitor's scale, and the
  // part of it that changed since the window was last painted there.
  ContentImage content_;
  cairo_region_t* damage_ = nullptr;
  // The last picture of a web view's page, for its shape only.
  cairo_surface_t* webImage_ = nullptr;
  int webImageWidth_ = 0, webImageHeight_ = 0, webImageScale_ = 1;
  bool dirty_ = true;
  bool picturing_ = false;
  guint renderIdle_ = 0;
  cairo_region_t* webDrawn_ = nullptr;  // where the web views' pages draw, window coordinates
  // The shapes last given to the native window (null: none, the whole window).
  cairo_region_t* bounding_ = nullptr;
  cairo_region_t* input_ = nullptr;
  bool shapesKnown_ = false;
  // The web views' stores made anew: the row left off their height (0 or 1), the picture
  // seen when that last changed, and the timer that looks again.
  static constexpr guint kFreshAfterMs = 150;
  int trim_ = 0;
  cairo_region_t* freshRegion_ = nullptr;
  guint freshTimer_ = 0;
  // The keyboard: whether the X focus was taken, and from which window.
  bool holdsKeyboard_ = false;
  bool keyboardGrabbed_ = false;
  ::Window previousFocus_ = 0;
  Work work_;
};

}  // namespace

std::unique_ptr<WindowBackend> WindowBackend::make(Window& window) {
  if (!displayReady()) return nullptr;
  return std::make_unique<GtkWindowBackend>(window);
}

bool WindowBackend::available() { return displayReady(); }

}  // namespace platform::appkit
