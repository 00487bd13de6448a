/*
 * Turns images and menu rows into forms a GTK panel can use: pixbufs, a light or dark appearance,
 * row text, and a string that sums up a whole menu for comparison. menuSignature() builds on
 * rowText() and rowEnabled(), so what those two give also decides when a menu counts as different.
 */
#include "platform/appkit/StatusItemDrawing.h"

#include <gtk/gtk.h>

#include <cctype>
#include <cstdint>

#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/WindowBackend.h"

namespace platform::appkit {

// The caller owns the returned pixbuf and must unref it; an image that renders to nothing gives
// null.
GdkPixbuf* pixbufOf(const Image& image, Appearance appearance, double scale) {
  Bitmap bitmap = image.render(scale, appearance);
  if (bitmap.width <= 0 || bitmap.height <= 0) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, bitmap.width, bitmap.height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < bitmap.height; ++y)
    for (int x = 0; x < bitmap.width; ++x) {
      Color c = bitmap.pixel(x, y);
      // Rows may be padded, so a row's start comes from the stride and not from width * 4.
      guchar* p = pixels + y * stride + x * 4;
      // The cast cuts off decimals, so 0.5 is added to round: 0.3 * 255 is 76.5 and becomes 77.
      // Components must lie within 0 to 1 to fit a byte.
      p[0] = static_cast<guchar>(c.red * 255 + 0.5);
      p[1] = static_cast<guchar>(c.green * 255 + 0.5);
      p[2] = static_cast<guchar>(c.blue * 255 + 0.5);
      p[3] = static_cast<guchar>(c.alpha * 255 + 0.5);
    }
  return pixbuf;
}

Appearance panelAppearance() {
  if (!WindowBackend::available()) return Appearance::darkAqua;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return Appearance::darkAqua;
  gboolean preferDark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  // Lower-casing lets "Adwaita-Dark" match "dark". The cast to unsigned char is needed because
  // tolower() is undefined for negative values.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return preferDark || name.find("dark") != std::string::npos ? Appearance::darkAqua : Appearance::aqua;
}

std::string rowText(const MenuItem& row) {
  std::string text = row.attributedTitle ? row.attributedTitle->string() : row.title;
  if (!row.subtitle.empty()) text += "\n" + row.subtitle;
  if (row.view && row.viewSummary) {
    MenuItem::ViewSummary summary = row.viewSummary();
    std::string shown = summary.text;
    // Without text, a fraction is shown as a percentage cut to a whole number, 0.426 as "42%";
    // with neither, an ellipsis stands in.
    if (shown.empty())
      shown = summary.fraction ? std::to_string(static_cast<int>(*summary.fraction * 100)) + "%" : "…";
    text = text.empty() ? shown : text + "\n" + shown;
  }
  return text;
}

std::string menuSignature(const Menu& menu) {
  std::string out;
  for (const auto& row : menu.items) {
    if (!row) continue;
    // The control characters keep neighbouring fields from running together. The image counts by
    // address, so another image object changes the signature but new content in the same object
    // does not.
    out += rowText(*row) + '\x1f' + row->keyEquivalent + '\x1f' +
           std::to_string(static_cast<int>(row->state)) + (row->hidden ? 'h' : 'v') +
           (rowEnabled(*row) ? 'e' : 'd') + (row->isSeparator ? 's' : 'r') +
           std::to_string(reinterpret_cast<std::uintptr_t>(row->image.get())) + '\x1e';
    if (row->submenu) out += "{" + menuSignature(*row->submenu) + "}";
  }
  return out;
}

bool rowEnabled(const MenuItem& row) { return row.enabled && (row.action || row.submenu); }

}  // namespace platform::appkit
