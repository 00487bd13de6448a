// The status item drawn for a person: a small always-on-top strip at the top right of the first
// screen shows the button (icon, title, tooltip, dimmed look); a click opens the item's menu as
// a GTK menu built anew from the model after its willOpen has run. Only with a display.
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/StatusItem.h"
#include "platform/appkit/StatusItemBackend.h"

namespace platform::appkit {
namespace {

bool displayReady() {
  static const bool ready = [] {
    const char* off = std::getenv("TESSALY_NO_DISPLAY");
    if (off && std::strcmp(off, "1") == 0) return false;
    return gtk_init_check(nullptr, nullptr) && gdk_display_get_default() != nullptr;
  }();
  return ready;
}

GdkPixbuf* pixbufOf(const Image& image, Appearance appearance) {
  Bitmap bitmap = image.render(1, appearance);
  if (bitmap.width <= 0) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, bitmap.width, bitmap.height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < bitmap.height; ++y)
    for (int x = 0; x < bitmap.width; ++x) {
      Color c = bitmap.pixel(x, y);
      guchar* p = pixels + y * stride + x * 4;
      p[0] = static_cast<guchar>(c.red * 255 + 0.5);
      p[1] = static_cast<guchar>(c.green * 255 + 0.5);
      p[2] = static_cast<guchar>(c.blue * 255 + 0.5);
      p[3] = static_cast<guchar>(c.alpha * 255 + 0.5);
    }
  return pixbuf;
}

std::string hex(const Color& c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", static_cast<int>(c.red * 255 + 0.5),
                static_cast<int>(c.green * 255 + 0.5), static_cast<int>(c.blue * 255 + 0.5));
  return buffer;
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

class GtkStatusItem;

struct ItemRoute {
  std::weak_ptr<MenuItem> item;
};

class GtkStatusItem : public StatusItemBackend {
 public:
  explicit GtkStatusItem(std::weak_ptr<StatusItem> item) : item_(std::move(item)) {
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
        G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<GtkStatusItem*>(self)->clicked(); }), this);
    // The model has no change notifications; the strip follows it a few times a second.
    source_ = g_timeout_add(
        250,
        +[](gpointer self) -> gboolean {
          static_cast<GtkStatusItem*>(self)->sync();
          return G_SOURCE_CONTINUE;
        },
        this);
    sync();
    gtk_widget_show_all(window_);
  }
  ~GtkStatusItem() override {
    if (source_) g_source_remove(source_);
    if (menu_) gtk_widget_destroy(menu_);
    gtk_widget_destroy(window_);
  }

 private:
  void sync() {
    auto item = item_.lock();
    if (!item || !item->button()) return;
    const StatusBarButton& b = *item->button();
    if (b.image.get() != shownImage_ || b.image != shownImageRef_.lock()) {
      shownImage_ = b.image.get();
      shownImageRef_ = b.image;
      if (b.image) {
        GdkPixbuf* pixbuf = pixbufOf(*b.image, Appearance::aqua);
        gtk_image_set_from_pixbuf(GTK_IMAGE(image_), pixbuf);
        if (pixbuf) g_object_unref(pixbuf);
        gtk_widget_show(image_);
      } else {
        gtk_widget_hide(image_);
      }
    }
    gtk_label_set_text(GTK_LABEL(label_), b.title.c_str());
    gtk_widget_set_tooltip_text(button_, b.toolTip.c_str());
    gtk_widget_set_opacity(button_, b.appearsDisabled ? 0.5 : 1.0);
    gtk_widget_set_visible(window_, item->isVisible);
    place();
  }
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
    int width = natural.width;
    gtk_window_move(GTK_WINDOW(window_), area.x + area.width - width - 8, area.y);
  }
  void clicked() {
    // The model opens the menu (its delegate refreshes the rows), then asks for showMenu().
    if (auto item = item_.lock()) item->openMenu();
  }

 public:
  void showMenu() override {
    auto item = item_.lock();
    if (!item || !item->menu) return;
    if (menu_) gtk_widget_destroy(menu_);
    routes_.clear();
    menu_ = build(*item->menu);
    gtk_widget_show_all(menu_);
    hideHidden(*item->menu, menu_);
    gtk_menu_popup_at_widget(GTK_MENU(menu_), button_, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_EAST,
                             nullptr);
  }

 private:
  // show_all shows every row; hidden rows are hidden again afterwards.
  void hideHidden(const Menu& model, GtkWidget* menu) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    std::size_t i = 0;
    for (GList* c = children; c && i < model.items.size(); c = c->next, ++i) {
      const auto& row = *model.items[i];
      if (row.hidden) gtk_widget_hide(GTK_WIDGET(c->data));
      if (row.submenu)
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(c->data))) hideHidden(*row.submenu, sub);
    }
    g_list_free(children);
  }
  GtkWidget* build(const Menu& model) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& row : model.items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), rowWidget(row));
    return menu;
  }
  GtkWidget* rowWidget(const std::shared_ptr<MenuItem>& row) {
    if (row->isSeparator) return gtk_separator_menu_item_new();
    GtkWidget* widget = row->state == ControlState::on ? gtk_check_menu_item_new() : gtk_menu_item_new();
    if (row->state == ControlState::on) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), TRUE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    if (row->image) {
      GdkPixbuf* pixbuf = pixbufOf(*row->image, Appearance::aqua);
      if (pixbuf) {
        gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(pixbuf), FALSE, FALSE, 0);
        g_object_unref(pixbuf);
      }
    }
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    std::string markup;
    if (row->attributedTitle) {
      markup = markupOf(*row->attributedTitle);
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
      markup += "   <span alpha=\"55%\">Ctrl+" + row->keyEquivalent + "</span>";
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    gtk_widget_set_margin_start(label, row->indentationLevel * 12);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    if (row->view && row->viewSummary) {
      // A custom view (the download row), drawn from what it says it shows.
      MenuItem::ViewSummary summary = row->viewSummary();
      GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
      GtkWidget* bar = gtk_progress_bar_new();
      gtk_widget_set_size_request(bar, 240, -1);
      if (summary.fraction)
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), *summary.fraction);
      else
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
      GtkWidget* text = gtk_label_new(summary.text.c_str());
      gtk_label_set_xalign(GTK_LABEL(text), 0);
      gtk_widget_set_opacity(text, 0.6);
      gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(column), text, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), column, TRUE, TRUE, 0);
    }
    gtk_container_add(GTK_CONTAINER(widget), box);
    gtk_widget_set_sensitive(widget, row->enabled && (row->action || row->submenu));
    if (row->submenu) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build(*row->submenu));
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
  guint source_ = 0;
  const Image* shownImage_ = nullptr;
  std::weak_ptr<Image> shownImageRef_;
  std::vector<std::unique_ptr<ItemRoute>> routes_;
};

}  // namespace

std::unique_ptr<StatusItemBackend> makeStatusItemBackend(std::weak_ptr<StatusItem> item) {
  if (!displayReady()) return nullptr;
  return std::make_unique<GtkStatusItem>(std::move(item));
}

}  // namespace platform::appkit
