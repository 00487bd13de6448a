#pragma once
// Internal to the GTK window backend: a window's views and layers drawn with cairo. A window with
// clear parts is drawn into an image of its own, whose drawn area gives the window its shapes.
// Each update finds what changed since the last one and draws, reads back and hands on only
// that part, so a mark that moves over a window as large as a document costs the mark, and a
// window drawn again as it was costs nothing.
#include <cairo.h>

#include <vector>

#include "platform/appkit/Color.h"

namespace platform::appkit {

class View;

// Draws a view tree straight onto cairo, set to the content's coordinates with the origin at the
// top left (windows drawn on the screen as they are).
void drawViews(cairo_t* cr, View& content, double height);

// The area of an image where pixels are at least `threshold` opaque, in window coordinates
// (the image may be scaled for the monitor). With `flatten`, those pixels are made opaque
// with their own colour and all others clear, as a screen without compositing shows them.
cairo_region_t* drawnRegion(cairo_surface_t* image, int scale, int threshold, bool flatten);

class ContentImage {
 public:
  ContentImage();
  ~ContentImage();
  ContentImage(const ContentImage&) = delete;
  ContentImage& operator=(const ContentImage&) = delete;

  // Draws the content over the window's background at a size in points and a scale; `solid`
  // draws it for a screen without compositing. Gives the part that changed since the last update
  // (window coordinates, origin at the top left; empty when nothing did), which the caller owns.
  cairo_region_t* update(View* content, const Color& background, int width, int height, int scale,
                         bool solid);
  // Lets go of the image.
  void clear();

  bool empty() const { return image_ == nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }
  int scale() const { return scale_; }
  bool solid() const { return solid_; }
  // Where the image is drawn, window coordinates; null while there is no image.
  const cairo_region_t* drawn() const { return drawn_; }
  // Paints the image within the clip of `cr` (window coordinates): where it is drawn, and clear
  // elsewhere, which is the image as it is, without carrying its clear pixels.
  void paint(cairo_t* cr) const;
  // Pixels of the image read back so far.
  long long pixelsRead() const { return read_; }

  // One thing drawn (a fill or a stroke) with all that decides its pixels; internal.
  struct Op;

 private:
  void draw(View* content, const Color& background, const cairo_region_t* damage, bool cleared);
  cairo_surface_t* scratch();

  cairo_surface_t* image_ = nullptr;
  // Where a changed part is drawn before it is kept (made with the first such part).
  cairo_surface_t* scratch_ = nullptr;
  int width_ = 0, height_ = 0, scale_ = 1;
  bool solid_ = false;
  cairo_region_t* drawn_ = nullptr;
  std::vector<Op> ops_;
  long long read_ = 0;
};

}  // namespace platform::appkit
