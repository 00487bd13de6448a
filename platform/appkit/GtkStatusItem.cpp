// The status item for a person. On a desktop whose panel hosts tray items (a
// StatusNotifierWatcher on the session bus) it is a tray item there; elsewhere, and whenever
// that watcher goes away, a small always-on-top strip at the top right of the first screen
// shows the button (icon, title, tooltip, dimmed look) and opens the item's menu as a GTK
// menu. Both redraw when the model says it changed; the strip moves only when the screen
// changes size. Only with a display.
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string_view>

#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/StatusItem.h"
#include "platform/appkit/StatusItemBackend.h"
#include "platform/appkit/StatusItemDrawing.h"
#include "platform/appkit/StatusNotifierItem.h"
#include "platform/appkit/WindowBackend.h"

namespace platform::appkit {
namespace {

std::string hex(const Color& c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", static_cast<int>(c.red * 255 + 0.5),
                static_cast<int>(c.green * 255 + 0.5), static_cast<int>(c.blue * 255 + 0.5));
  return buffer;
}

// The lock that marks on-device work: no font this desktop installs has its pictograph, so the
// strip draws it as an icon in place of the character.
constexpr std::string_view kLock = "\U0001F512";

// The title without a leading pictograph the strip draws as an icon (and the space after it);
// whether there was one.
bool takeLeadingLock(std::string& text) {
  if (!text.starts_with(kLock)) return false;
  text.erase(0, kLock.size());
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return true;
}

gboolean drawLock(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const Color& c = *static_cast<Color*>(data);
  const double w = gtk_widget_get_allocated_width(widget);
  const double h = gtk_widget_get_allocated_height(widget);
  const double side = std::min(w, h);
  const double x = (w - side) / 2, y = (h - side) / 2;
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  cairo_set_line_width(cr, side * 0.14);
  cairo_arc(cr, x + side / 2, y + side * 0.4, side * 0.24, G_PI, 2 * G_PI);
  cairo_line_to(cr, x + side * 0.74, y + side * 0.5);
  cairo_move_to(cr, x + side * 0.26, y + side * 0.4);
  cairo_line_to(cr, x + side * 0.26, y + side * 0.5);
  cairo_stroke(cr);
  cairo_rectangle(cr, x + side * 0.14, y + side * 0.48, side * 0.72, side * 0.5);
  cairo_fill(cr);
  return FALSE;
}

// A padlock of the given colour, `size` pixels high: a shackle over a filled body.
GtkWidget* lockIcon(Color color, int size) {
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, size, size);
  gtk_widget_set_valign(area, GTK_ALIGN_CENTER);
  auto* shown = new Color(color);
  g_object_set_data_full(G_OBJECT(area), "lock-colour", shown,
                         [](gpointer c) { delete static_cast<Color*>(c); });
  g_signal_connect(area, "draw", G_CALLBACK(drawLock), shown);
  return area;
}

// Pango markup of an attributed title: sizes, bold runs and colours per run.
std::string markupOf(const AttributedString& text) {
  std::string out;
  for (const auto& run : text.runs) {
    Color c = run.foregroundColor.resolved(Appearance::aqua);
    gchar* escaped = g_markup_escape_text(run.text.c_str(), -1);
    out += "<span size=\"" + std::to_string(static_cast<int>(run.font.pointSize * 1024)) +
           "\" foreground=\"" + hex(c) + "\" alpha=\"" +
           std::to_string(static_cast<int>(c.alpha * 100 + 0.5)) + "%\"" +
           (run.font.weight == FontWeight::bold ? " weight=\"bold\"" : "") + ">" + escaped + "</span>";
    g_free(escaped);
  }
  return out;
}

std::string shortcutText(const std::string& key) {
  std::string shown = key;
  for (char& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "Ctrl+" + shown;
}

struct ItemRoute {
  std::weak_ptr<MenuItem> item;
};

// The download bar, drawn by us rather than by the theme, so its fill shows in every theme and
// in a row that is not chosen: the filled part over a faint track, or while the size is
// unknown a part that travels along it.
constexpr Color kBarTrack{0.5, 0.5, 0.5, 0.3};
constexpr Color kBarFill{0.21, 0.52, 0.89, 1};

gboolean drawBar(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const double v = *static_cast<double*>(data);
  const double w = gtk_widget_get_allocated_width(widget);
  const double h = gtk_widget_get_allocated_height(widget);
  cairo_set_source_rgba(cr, kBarTrack.red, kBarTrack.green, kBarTrack.blue, kBarTrack.alpha);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  double from = 0, length = v * w;
  if (v < 0) {
    const double phase = std::fmod(g_get_monotonic_time() / 1.5e6, 1.0);
    length = w * 0.3;
    from = (w + length) * phase - length;
  }
  cairo_set_source_rgba(cr, kBarFill.red, kBarFill.green, kBarFill.blue, kBarFill.alpha);
  cairo_rectangle(cr, std::max(0.0, from), 0, std::min(w, from + length) - std::max(0.0, from), h);
  cairo_fill(cr);
  return FALSE;
}

GtkWidget* progressBar(std::optional<double> fraction) {
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, 240, 6);
  // Negative: indeterminate.
  auto* value = new double(fraction ? std::clamp(*fraction, 0.0, 1.0) : -1.0);
  g_object_set_data_full(G_OBJECT(area), "bar-value", value,
                         [](gpointer v) { delete static_cast<double*>(v); });
  g_signal_connect(area, "draw", G_CALLBACK(drawBar), value);
  if (!fraction)
    gtk_widget_add_tick_callback(
        area,
        +[](GtkWidget* widget, GdkFrameClock*, gpointer) -> gboolean {
          gtk_widget_queue_draw(widget);
          return G_SOURCE_CONTINUE;
        },
        nullptr, nullptr);
  return area;
}

class StatusStrip {
 public:
  explicit StatusStrip(std::weak_ptr<StatusItem> item) : item_(std::move(item)) {
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1, 1);
    button_ = gtk_button_new();
    gtk_button_set_relief(GTK_BUTTON(button_), GTK_RELIEF_NONE);
    box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    image_ = gtk_image_new();
    label_ = gtk_label_new("");
    gtk_box_pack_start(GTK_BOX(box_), image_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box_), label_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(button_), box_);
    gtk_container_add(GTK_CONTAINER(window_), button_);
    g_signal_connect(
        button_, "clicked",
        G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<StatusStrip*>(self)->clicked(); }), this);
    // The strip keeps to the screen's corner when the screen changes, and only then.
    screen_ = gtk_widget_get_screen(window_);
    for (const char* signal : {"size-changed", "monitors-changed"})
      screenHandlers_.push_back(g_signal_connect_swapped(
          screen_, signal, G_CALLBACK(+[](gpointer self) { static_cast<StatusStrip*>(self)->place(); }),
          this));
  }
  ~StatusStrip() {
    for (gulong handler : screenHandlers_) g_signal_handler_disconnect(screen_, handler);
    if (menu_) gtk_widget_destroy(menu_);
    gtk_widget_destroy(window_);
  }

  void setShown(bool shown) {
    shown_ = shown;
    if (!shown && menu_) gtk_menu_popdown(GTK_MENU(menu_));
    sync();
  }

  // Shows what changed since the last look, and nothing else: the model is told of changes
  // that change nothing (the health check sets the same state every 2 s).
  void sync() {
    auto item = item_.lock();
    if (!item || !item->button()) return;
    const StatusBarButton& b = *item->button();
    bool resized = false;
    if (b.image.get() != shownImage_ || b.image != shownImageRef_.lock()) {
      shownImage_ = b.image.get();
      shownImageRef_ = b.image;
      if (b.image) {
        GdkPixbuf* pixbuf = pixbufOf(*b.image, Appearance::aqua);
        gtk_image_set_from_pixbuf(GTK_IMAGE(image_), pixbuf);
        if (pixbuf) g_object_unref(pixbuf);
      }
      gtk_widget_set_visible(image_, b.image != nullptr);
      resized = true;
    }
    if (b.title != shownTitle_) {
      shownTitle_ = b.title;
      gtk_label_set_text(GTK_LABEL(label_), b.title.c_str());
      resized = true;
    }
    if (b.toolTip != shownToolTip_) {
      shownToolTip_ = b.toolTip;
      gtk_widget_set_tooltip_text(button_, b.toolTip.c_str());
    }
    if (b.appearsDisabled != shownDimmed_) {
      shownDimmed_ = b.appearsDisabled;
      gtk_widget_set_opacity(button_, b.appearsDisabled ? 0.5 : 1.0);
    }
    const bool visible = shown_ && item->isVisible;
    if (visible != gtk_widget_get_visible(window_)) {
      if (visible) {
        gtk_widget_show(box_);
        gtk_widget_show(label_);
        gtk_widget_show(button_);
        gtk_widget_show(window_);
      } else {
        gtk_widget_hide(window_);
      }
      resized = true;
    }
    if (resized) place();
    // An open menu shows the rows as they are now.
    if (menu_ && gtk_widget_get_visible(menu_) && item->menu) {
      std::string look = menuSignature(*item->menu);
      if (look != shownMenu_) fill(menu_, *item->menu);
    }
  }

  void showMenu() {
    auto item = item_.lock();
    if (!item || !item->menu) return;
    item->menuOpening();
    if (!menu_) {
      menu_ = gtk_menu_new();
      gtk_menu_attach_to_widget(GTK_MENU(menu_), button_, nullptr);
      // The menu takes the keyboard while open: its shortcuts (Ctrl+Q) are served here.
      g_signal_connect(menu_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer self) {
                         return static_cast<StatusStrip*>(self)->shortcut(key) ? TRUE : FALSE;
                       }),
                       this);
    }
    fill(menu_, *item->menu);
    gtk_menu_popup_at_widget(GTK_MENU(menu_), button_, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_EAST,
                             nullptr);
  }

  GtkWidget* window() const { return window_; }

 private:
  void place() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // The strip is as small as its button: shrink it to the button's natural size.
    GtkRequisition natural;
    gtk_widget_get_preferred_size(window_, nullptr, &natural);
    gtk_window_resize(GTK_WINDOW(window_), natural.width, natural.height);
    gtk_window_move(GTK_WINDOW(window_), area.x + area.width - natural.width - 8, area.y);
  }
  void clicked() {
    if (auto item = item_.lock()) item->openMenu();
  }
  bool shortcut(const GdkEventKey* key) {
    if (!(key->state & GDK_CONTROL_MASK)) return false;
    const guint pressed = gdk_keyval_to_lower(key->keyval);
    auto item = item_.lock();
    if (!item || !item->menu) return false;
    for (const auto& row : item->menu->items) {
      if (!row || row->keyEquivalent.empty() || row->hidden || !rowEnabled(*row)) continue;
      if (gdk_unicode_to_keyval(static_cast<unsigned char>(std::tolower(row->keyEquivalent[0]))) != pressed)
        continue;
      gtk_menu_popdown(GTK_MENU(menu_));
      row->performAction();
      return true;
    }
    return false;
  }
  void fill(GtkWidget* menu, const Menu& model) {
    if (menu == menu_) shownMenu_ = menuSignature(model);
    GList* old = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* c = old; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(old);
    if (menu == menu_) routes_.clear();
    for (const auto& row : model.items) {
      if (!row) continue;
      GtkWidget* widget = rowWidget(row);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      gtk_widget_show_all(widget);
      if (row->hidden) gtk_widget_hide(widget);
    }
  }
  GtkWidget* rowWidget(const std::shared_ptr<MenuItem>& row) {
    if (row->isSeparator) return gtk_separator_menu_item_new();
    const bool checkable = row->isToggle || row->state == ControlState::on;
    GtkWidget* widget = checkable ? gtk_check_menu_item_new() : gtk_menu_item_new();
    if (row->state == ControlState::on) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), TRUE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    if (row->image) {
      if (GdkPixbuf* pixbuf = pixbufOf(*row->image, Appearance::aqua)) {
        gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(pixbuf), FALSE, FALSE, 0);
        g_object_unref(pixbuf);
      }
    }
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    std::string markup;
    if (row->attributedTitle) {
      AttributedString title = *row->attributedTitle;
      if (!title.runs.empty() && takeLeadingLock(title.runs.front().text)) {
        const auto& first = row->attributedTitle->runs.front();
        gtk_box_pack_start(GTK_BOX(box),
                           lockIcon(first.foregroundColor.resolved(Appearance::aqua),
                                    static_cast<int>(first.font.pointSize + 1)),
                           FALSE, FALSE, 0);
      }
      markup = markupOf(title);
    } else {
      gchar* escaped = g_markup_escape_text(row->title.c_str(), -1);
      markup = escaped;
      g_free(escaped);
    }
    if (!row->subtitle.empty()) {
      gchar* escaped = g_markup_escape_text(row->subtitle.c_str(), -1);
      markup += std::string("\n<span size=\"small\" alpha=\"55%\">") + escaped + "</span>";
      g_free(escaped);
    }
    if (!row->keyEquivalent.empty())
      markup += "   <span alpha=\"55%\">" + shortcutText(row->keyEquivalent) + "</span>";
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    gtk_widget_set_margin_start(label, row->indentationLevel * 12);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    if (row->view && row->viewSummary) {
      // A custom view (the download row), drawn from what it says it shows.
      MenuItem::ViewSummary summary = row->viewSummary();
      GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
      GtkWidget* bar = progressBar(summary.fraction);
      GtkWidget* text = gtk_label_new(summary.text.c_str());
      gtk_label_set_xalign(GTK_LABEL(text), 0);
      gtk_widget_set_opacity(text, 0.6);
      gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(column), text, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), column, TRUE, TRUE, 0);
    }
    gtk_container_add(GTK_CONTAINER(widget), box);
    // A row that only shows something (the download row) keeps its full look; an insensitive
    // row would be drawn greyed out.
    gtk_widget_set_sensitive(widget, rowEnabled(*row) || (row->view && row->viewSummary));
    if (row->submenu) {
      GtkWidget* sub = gtk_menu_new();
      fill(sub, *row->submenu);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
    }
    auto route = std::make_unique<ItemRoute>(ItemRoute{row});
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* r = static_cast<ItemRoute*>(data);
                       if (auto item = r->item.lock(); item && !item->submenu) item->performAction();
                     }),
                     route.get());
    routes_.push_back(std::move(route));
    return widget;
  }

  std::weak_ptr<StatusItem> item_;
  GtkWidget* window_ = nullptr;
  GtkWidget* button_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* image_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GdkScreen* screen_ = nullptr;
  std::vector<gulong> screenHandlers_;
  bool shown_ = true;
  std::string shownTitle_, shownToolTip_, shownMenu_;
  bool shownDimmed_ = false;
  const Image* shownImage_ = nullptr;
  std::weak_ptr<Image> shownImageRef_;
  std::vector<std::unique_ptr<ItemRoute>> routes_;
};

// Chooses, and switches while running, between the tray item and the strip.
class StatusItemHost : public StatusItemBackend {
 public:
  explicit StatusItemHost(std::weak_ptr<StatusItem> item) : item_(item) {
    strip_ = std::make_unique<StatusStrip>(item);
    bus_ = StatusNotifierItem::make(item, [this](bool registered) { strip_->setShown(!registered); });
    strip_->setShown(!(bus_ && bus_->isRegistered()));
  }
  ~StatusItemHost() override {
    if (idle_) g_source_remove(idle_);
  }
  void showMenu() override {
    if (bus_ && bus_->isRegistered()) {
      // The panel draws the menu; the rows are brought up to date for it.
      if (auto item = item_.lock()) item->menuOpening();
      return;
    }
    strip_->showMenu();
  }
  void modelChanged() override {
    if (idle_) return;
    idle_ = g_idle_add(
        +[](gpointer self) -> gboolean {
          auto* host = static_cast<StatusItemHost*>(self);
          host->idle_ = 0;
          host->strip_->sync();
          if (host->bus_) host->bus_->sync();
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  std::weak_ptr<StatusItem> item_;
  std::unique_ptr<StatusStrip> strip_;
  std::unique_ptr<StatusNotifierItem> bus_;
  guint idle_ = 0;
};

}  // namespace

std::unique_ptr<StatusItemBackend> makeStatusItemBackend(std::weak_ptr<StatusItem> item) {
  if (!WindowBackend::available()) return nullptr;
  return std::make_unique<StatusItemHost>(std::move(item));
}

}  // namespace platform::appkit
