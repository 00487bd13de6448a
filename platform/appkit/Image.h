#pragma once
// Images: a picture from the bundle (PNG) or one drawn on demand by a handler each time it is
// rendered, so semantic colours follow the appearance of the moment. Rendering gives a bitmap
// (cairo underneath) that tests read pixel by pixel and a display backend puts on screen.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/foundation/Geometry.h"

namespace platform::appkit {

class Image;

enum class CompositingOperation { sourceOver, sourceAtop, clear, copy };

// A rendered picture: premultiplied ARGB pixels, top row first.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  // The pixel at column x, row y (row 0 at the top), not premultiplied; transparent outside.
  Color pixel(int x, int y) const;
  bool writePNG(const std::filesystem::path& path) const;
};

// Where a drawing handler draws: image coordinates in points, y growing upwards unless the
// image is flipped.
class ImageDrawingContext {
 public:
  virtual ~ImageDrawingContext() = default;
  virtual Appearance appearance() const = 0;
  virtual void setFillColor(const DynamicColor& color) = 0;
  virtual void fill(foundation::CGRect rect,
                    CompositingOperation operation = CompositingOperation::sourceOver) = 0;
  virtual void fillOval(foundation::CGRect rect,
                        CompositingOperation operation = CompositingOperation::sourceOver) = 0;
  virtual void drawImage(const Image& image, foundation::CGRect rect,
                         CompositingOperation operation = CompositingOperation::sourceOver) = 0;
};

class Image : public std::enable_shared_from_this<Image> {
 public:
  using DrawingHandler = std::function<bool(ImageDrawingContext&, foundation::CGRect)>;

  // NSImage(named:): Resources/<name>.png of the main bundle; absent when there is none or it
  // cannot be read. Its size is the picture's size in pixels.
  static std::shared_ptr<Image> named(const std::string& name);
  static std::shared_ptr<Image> contentsOfFile(const std::filesystem::path& path);
  // NSImage(size:flipped:drawingHandler:).
  static std::shared_ptr<Image> withSize(foundation::CGSize size, bool flipped, DrawingHandler handler);

  // Points. Setting it scales the picture when it is drawn.
  foundation::CGSize size;
  // A template image is a shape: whoever shows it colours it for the appearance.
  bool isTemplate = false;
  bool isFlipped() const { return flipped_; }
  const std::string& name() const { return name_; }
  bool isDrawnOnDemand() const { return static_cast<bool>(handler_); }

  // Renders at `scale` pixels per point in the given appearance.
  Bitmap render(double scale = 1, Appearance appearance = Appearance::aqua) const;

 private:
  friend class CairoContext;
  std::string name_;
  bool flipped_ = false;
  DrawingHandler handler_;
  std::shared_ptr<void> picture_;  // cairo_surface_t of a file's picture
};

}  // namespace platform::appkit
