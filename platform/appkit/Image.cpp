/*
 * Turns images into pixels with cairo, whether they come from a PNG file or a drawing handler.
 * Image::render sets up a surface with y pointing up and hands the image to
 * CairoContext::drawImage, which paints the decoded picture or runs the handler on a nested
 * CairoContext. A handler that draws another image comes back through drawImage, so images can
 * nest. The finished pixels are copied into a Bitmap, which holds no cairo object.
 */
#include "platform/appkit/Image.h"

#include <cairo.h>

#include <cmath>

#include "platform/foundation/Bundle.h"

namespace platform::appkit {
namespace pf = platform::foundation;

namespace {

cairo_operator_t cairoOperator(CompositingOperation operation) {
  switch (operation) {
    case CompositingOperation::sourceOver:
      return CAIRO_OPERATOR_OVER;
    case CompositingOperation::sourceAtop:
      return CAIRO_OPERATOR_ATOP;
    case CompositingOperation::clear:
      return CAIRO_OPERATOR_CLEAR;
    case CompositingOperation::copy:
      // SOURCE replaces the pixels beneath, alpha included, instead of blending with them.
      return CAIRO_OPERATOR_SOURCE;
  }
  return CAIRO_OPERATOR_OVER;
}

// Takes over the caller's reference without adding one, so the caller must not destroy the surface
// afterwards.
std::shared_ptr<void> surfaceHolder(cairo_surface_t* surface) {
  return std::shared_ptr<void>(surface,
                               [](void* s) { cairo_surface_destroy(static_cast<cairo_surface_t*>(s)); });
}

}  // namespace

// Draws into a cairo context whose user space is the image's point space (y up unless flipped).
class CairoContext : public ImageDrawingContext {
 public:
  CairoContext(cairo_t* cr, Appearance appearance) : cr_(cr), appearance_(appearance) {}
  Appearance appearance() const override { return appearance_; }
  // Resolved when set, so fills need no further lookup; until a handler sets a colour, fills are
  // opaque black.
  void setFillColor(const DynamicColor& color) override { fill_ = color.resolved(appearance_); }
  void fill(pf::CGRect rect, CompositingOperation operation) override {
    cairo_save(cr_);
    cairo_rectangle(cr_, rect.minX(), rect.minY(), rect.width(), rect.height());
    paint(operation);
    cairo_restore(cr_);
  }
  void fillOval(pf::CGRect rect, CompositingOperation operation) override {
    // A zero scale would put the cairo context into an error state, and all later drawing on it
    // would be lost.
    if (rect.width() <= 0 || rect.height() <= 0) return;
    cairo_save(cr_);
    cairo_translate(cr_, rect.midX(), rect.midY());
    // Maps the unit circle onto the rect: one 20 wide and 10 high scales by 10 and 5 about its
    // centre.
    cairo_scale(cr_, rect.width() / 2, rect.height() / 2);
    cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
    // The path is not part of the state cairo saves, so the ellipse survives while the scaling is
    // undone.
    cairo_restore(cr_);
    cairo_save(cr_);
    paint(operation);
    cairo_restore(cr_);
  }
  void drawImage(const Image& image, pf::CGRect rect, CompositingOperation operation) override {
    if (image.size.width <= 0 || image.size.height <= 0) return;
    cairo_save(cr_);
    cairo_rectangle(cr_, rect.minX(), rect.minY(), rect.width(), rect.height());
    // cairo_paint covers the whole clip, so without this clear and copy would also wipe pixels
    // outside the rect.
    cairo_clip(cr_);
    cairo_translate(cr_, rect.minX(), rect.minY());
    // From here on one unit is one point of the image, whatever the size of the target rect.
    cairo_scale(cr_, rect.width() / image.size.width, rect.height() / image.size.height);
    cairo_set_operator(cr_, cairoOperator(operation));
    if (image.picture_) {
      auto* picture = static_cast<cairo_surface_t*>(image.picture_.get());
      int w = cairo_image_surface_get_width(picture), h = cairo_image_surface_get_height(picture);
      // Pictures are stored top row first; our space has y up.
      cairo_translate(cr_, 0, image.size.height);
      // Pixels to points, with y turned over: a picture 36 pixels wide with size.width 18 is
      // scaled by 0.5.
      cairo_scale(cr_, image.size.width / w, -image.size.height / h);
      cairo_set_source_surface(cr_, picture, 0, 0);
      cairo_paint(cr_);
    } else if (image.handler_) {
      if (image.flipped_) {
        cairo_translate(cr_, 0, image.size.height);
        cairo_scale(cr_, 1, -1);
      }
      // The handler draws into a separate transparent group, so its clear or sourceAtop acts on
      // its own pixels, not on what is already behind the image. The operation given by the caller
      // applies once, when the group is painted.
      cairo_push_group(cr_);
      CairoContext inner(cr_, appearance_);
      image.handler_(inner, pf::CGRect{{0, 0}, image.size});
      cairo_pop_group_to_source(cr_);
      cairo_paint(cr_);
    }
    cairo_restore(cr_);
  }

 private:
  void paint(CompositingOperation operation) {
    cairo_set_operator(cr_, cairoOperator(operation));
    cairo_set_source_rgba(cr_, fill_.red, fill_.green, fill_.blue, fill_.alpha);
    // Also consumes the path, so the next shape starts from an empty one.
    cairo_fill(cr_);
  }
  // Borrowed: whoever creates the context destroys it.
  cairo_t* cr_;
  Appearance appearance_;
  Color fill_{0, 0, 0, 1};
};

Color Bitmap::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return Color{0, 0, 0, 0};
  std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
  double a = ((p >> 24) & 0xff) / 255.0;
  if (a == 0) return Color{0, 0, 0, 0};
  // Undoes the premultiplication: for 0x80400000 alpha is 128/255 and red is 64/128 = 0.5. The cap
  // covers channels stored larger than their alpha.
  auto channel = [&](int shift) { return std::min(1.0, ((p >> shift) & 0xff) / 255.0 / a); };
  return Color{channel(16), channel(8), channel(0), a};
}

// Expects pixels to hold width × height entries; an empty bitmap gives false and no file.
bool Bitmap::writePNG(const std::filesystem::path& path) const {
  if (width <= 0 || height <= 0) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  // Row by row, because cairo chooses the stride, in bytes, while pixels is packed.
  for (int y = 0; y < height; ++y)
    std::copy_n(pixels.data() + static_cast<std::size_t>(y) * width, width,
                reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride));
  // Tells cairo that the pixels were changed behind its back.
  cairo_surface_mark_dirty(surface);
  bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

std::shared_ptr<Image> Image::contentsOfFile(const std::filesystem::path& path) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  // On failure cairo returns an error surface rather than null, so the status has to be asked.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  auto image = std::make_shared<Image>();
  image->size = pf::CGSize{static_cast<double>(cairo_image_surface_get_width(surface)),
                           static_cast<double>(cairo_image_surface_get_height(surface))};
  image->picture_ = surfaceHolder(surface);
  image->name_ = path.stem().string();
  return image;
}

std::shared_ptr<Image> Image::named(const std::string& name) {
  auto url = pf::Bundle::main().url(name, "png");
  if (!url) return nullptr;
  auto image = contentsOfFile(*url);
  // The requested name replaces the file stem set by contentsOfFile. Nothing is cached: each call
  // decodes the file into a new Image, so resizing one leaves the others alone.
  if (image) image->name_ = name;
  return image;
}

std::shared_ptr<Image> Image::withSize(pf::CGSize size, bool flipped, DrawingHandler handler) {
  auto image = std::make_shared<Image>();
  image->size = size;
  image->flipped_ = flipped;
  image->handler_ = std::move(handler);
  return image;
}

Bitmap Image::render(double scale, Appearance appearance) const {
  Bitmap out;
  // Rounded to the nearest pixel, halves away from zero: 15 points at scale 1.5 give 23.
  out.width = static_cast<int>(std::lround(size.width * scale));
  out.height = static_cast<int>(std::lround(size.height * scale));
  if (out.width <= 0 || out.height <= 0) return Bitmap{};
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, out.width, out.height);
  cairo_t* cr = cairo_create(surface);
  // Image space has y up: flip the bitmap's rows under it.
  cairo_translate(cr, 0, out.height);
  // For 18 points at scale 2, y = 0 lands on the bottom edge at 36 and y = 18 on the top edge at
  // 0.
  cairo_scale(cr, scale, -scale);
  CairoContext context(cr, appearance);
  // Called through the base class because only its declaration has the default operation.
  static_cast<ImageDrawingContext&>(context).drawImage(*this, pf::CGRect{{0, 0}, size});
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
  for (int y = 0; y < out.height; ++y)
    std::copy_n(reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride),
                out.width, out.pixels.data() + static_cast<std::size_t>(y) * out.width);
  cairo_surface_destroy(surface);
  return out;
}

}  // namespace platform::appkit
