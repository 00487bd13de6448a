#include "platform/appkit/ContentImage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/Layer.h"
#include "platform/appkit/View.h"

namespace platform::appkit {

namespace pf = platform::foundation;

struct ContentImage::Op {
  // The path as drawn, flattened into lines in image pixels: a kind and a point per element.
  std::vector<double> path;
  // The path with its corners squared off, which a faint fill outlines; empty for the others.
  std::vector<double> squared;
  Color color;
  bool fill = true;
  double lineWidth = 1;
  int fillRule = 0;
  bool solid = false;
  double alpha = 1;
  std::vector<std::pair<int, double>> groups;
  double clip[4] = {0, 0, 0, 0};
  // Where its pixels can lie, window coordinates: not compared, it follows from the rest.
  std::vector<cairo_rectangle_int_t> area;

  bool operator==(const Op& o) const {
    return path == o.path && squared == o.squared && color == o.color && fill == o.fill &&
           lineWidth == o.lineWidth && fillRule == o.fillRule && solid == o.solid && alpha == o.alpha &&
           groups == o.groups && std::equal(clip, clip + 4, o.clip);
  }
};

namespace {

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

// Adds a path to cairo's; `squared` adds rounded rectangles and ovals as the boxes that hold
// them.
void addPath(cairo_t* cr, const BezierPath& path, bool squared = false) {
  for (const auto& e : path.elements()) {
    if (squared && (e.kind == PathElement::Kind::roundedRect || e.kind == PathElement::Kind::oval)) {
      cairo_rectangle(cr, e.rect.minX(), e.rect.minY(), e.rect.width(), e.rect.height());
      continue;
    }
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

struct Sink;

// How colours reach the window. On a compositing screen they are drawn as they are. Without a
// compositor a window shows only inside its shape and every pixel there shows as opaque: a
// translucent fill would turn into a solid box over the very text it marks, so each colour is
// drawn opaque, and a fill fainter than half is drawn as a faint outline of its shape instead.
struct DrawStyle {
  bool solid = false;
  double alpha = 1;      // the opacity of the views and layers around, folded in when solid
  Sink* sink = nullptr;  // a recording, or none: drawn
};

// A recording of what a drawing would draw, which draws nothing.
struct Sink {
  std::vector<ContentImage::Op>* recording = nullptr;
  int scale = 1;
  int width = 0, height = 0;
  // The groups drawn with an opacity of their own around the current one: their number in the
  // drawing and their opacity.
  std::vector<std::pair<int, double>> groups;
  int groupsMet = 0;
};

void record(cairo_t* cr, const Color& c, const DrawStyle& style, bool fill, double lineWidth,
            const std::function<void()>& squared);

// A translucent colour as it would look over white, made opaque; never fainter than 40 %.
Color faint(const Color& c, double alpha) {
  double k = std::clamp(alpha * 3, 0.4, 1.0);
  auto mix = [k](double v) { return 1 - (1 - v) * k; };
  return Color::sRGB(mix(c.red), mix(c.green), mix(c.blue), 1);
}

// Fills or strokes the current path, which `squared` adds again with its corners squared off.
void paint(cairo_t* cr, const Color& c, const DrawStyle& style, bool fill, double lineWidth,
           const std::function<void()>& squared) {
  if (style.sink) {
    record(cr, c, style, fill, lineWidth, squared);
    return;
  }
  if (!style.solid) {
    setColor(cr, c);
    if (!fill) cairo_set_line_width(cr, lineWidth);
    fill ? cairo_fill(cr) : cairo_stroke(cr);
    return;
  }
  double a = c.alpha * style.alpha;
  if (a <= 0) {
    cairo_new_path(cr);
    return;
  }
  Color shown = a >= 0.5 ? c.withAlphaComponent(1) : faint(c, a);
  setColor(cr, shown);
  if (fill && a >= 0.5) {
    cairo_fill(cr);
    return;
  }
  if (!fill) {
    cairo_set_line_width(cr, lineWidth);
    cairo_stroke(cr);
    return;
  }
  // The outline runs just outside the shape squared off, so that it never lies on what the
  // shape marks, not even in a rounded corner.
  cairo_new_path(cr);
  cairo_save(cr);
  double x0, y0, x1, y1;
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
  squared();
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr);
  squared();
  cairo_set_line_width(cr, 2);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Starts a part drawn with an opacity of its own; gives the style inside it.
DrawStyle beginGroup(cairo_t* cr, const DrawStyle& style, double opacity) {
  if (opacity >= 1) return style;
  if (style.solid) return DrawStyle{true, style.alpha * opacity, style.sink};
  if (style.sink) {
    style.sink->groups.emplace_back(style.sink->groupsMet++, opacity);
    return style;
  }
  cairo_push_group(cr);
  return style;
}

void endGroup(cairo_t* cr, const DrawStyle& style, double opacity) {
  if (opacity >= 1 || style.solid) return;
  if (style.sink) {
    style.sink->groups.pop_back();
    return;
  }
  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, opacity);
}

void drawLayer(cairo_t* cr, const Layer& layer, const DrawStyle& outer) {
  if (layer.isHidden()) return;
  cairo_save(cr);
  pf::CGRect f = layer.frame();
  pf::CGRect b = layer.bounds();
  cairo_translate(cr, f.minX() - b.minX(), f.minY() - b.minY());
  if (layer.masksToBounds()) {
    cairo_rectangle(cr, b.minX(), b.minY(), b.width(), b.height());
    cairo_clip(cr);
  }
  DrawStyle style = beginGroup(cr, outer, layer.opacity());
  if (auto bg = layer.backgroundColor()) {
    roundedRectPath(cr, b, layer.cornerRadius(), layer.cornerRadius());
    paint(cr, *bg, style, true, 1, [&] { cairo_rectangle(cr, b.minX(), b.minY(), b.width(), b.height()); });
  }
  if (auto* shape = dynamic_cast<const ShapeLayer*>(&layer)) {
    if (auto fill = shape->fillColor(); fill && !shape->path().isEmpty()) {
      addPath(cr, shape->path());
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
      paint(cr, *fill, style, true, 1, [&] { addPath(cr, shape->path(), true); });
    }
    if (auto stroke = shape->strokeColor(); stroke && !shape->path().isEmpty()) {
      addPath(cr, shape->path());
      paint(cr, *stroke, style, false, shape->lineWidth(), nullptr);
    }
  }
  for (const auto& sub : layer.sublayers()) drawLayer(cr, *sub, style);
  endGroup(cr, style, layer.opacity());
  cairo_restore(cr);
}

// Draws a view and its subviews; cairo is set to the superview's coordinates.
void drawView(cairo_t* cr, View& view, bool parentFlipped, const DrawStyle& outer) {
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
  DrawStyle style = beginGroup(cr, outer, view.alphaValue());
  if (view.needsDisplay()) view.display();
  for (const auto& shape : view.drawnShapes()) {
    addPath(cr, shape.path);
    paint(cr, shape.color, style, shape.kind == DrawnShape::Kind::fill, shape.lineWidth,
          [&] { addPath(cr, shape.path, true); });
  }
  if (const auto& layer = view.layer()) {
    // The root layer's bounds follow the view; the view's own coordinates are the layer's.
    drawLayer(cr, *layer, style);
  }
  for (const auto& sub : view.subviews()) drawView(cr, *sub, view.isFlipped(), style);
  endGroup(cr, style, view.alphaValue());
  cairo_restore(cr);
}

}  // namespace

cairo_region_t* drawnRegion(cairo_surface_t* image, int scale, int threshold, bool flatten) {
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  int stride = cairo_image_surface_get_stride(image);
  int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  cairo_region_t* region = cairo_region_create();
  using Runs = std::vector<std::pair<int, int>>;
  Runs band, row;
  int bandTop = 0;
  auto flush = [&](int bottom) {
    for (auto [x0, x1] : band) {
      cairo_rectangle_int_t r;
      r.x = x0 / scale;
      r.y = bandTop / scale;
      r.width = (x1 + scale - 1) / scale - r.x;
      r.height = (bottom + scale - 1) / scale - r.y;
      cairo_region_union_rectangle(region, &r);
    }
  };
  for (int y = 0; y < h; ++y) {
    auto* px = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    row.clear();
    // Rows with nothing drawn are the most common ones (around a pill, between marks): a row of
    // clear pixels holds nothing to find nor to flatten.
    std::uint32_t any = 0;
    for (int x = 0; x < w; ++x) any |= px[x];
    int start = -1;
    for (int x = 0; any && x < w; ++x) {
      std::uint32_t p = px[x];
      unsigned a = p >> 24;
      bool in = a >= static_cast<unsigned>(threshold);
      if (flatten) {
        if (in && a < 255) {
          auto un = [a](unsigned v) { return std::min(255u, (v * 255 + a / 2) / a); };
          p = 0xff000000u | (un((p >> 16) & 0xff) << 16) | (un((p >> 8) & 0xff) << 8) | un(p & 0xff);
        } else if (!in) {
          p = 0;
        }
        px[x] = p;
      }
      if (in && start < 0) start = x;
      if (!in && start >= 0) {
        row.emplace_back(start, x);
        start = -1;
      }
    }
    if (start >= 0) row.emplace_back(start, w);
    if (row != band) {
      flush(y);
      band = row;
      bandTop = y;
    }
  }
  flush(h);
  if (flatten) cairo_surface_mark_dirty(image);
  return region;
}

namespace {

// The current path in image pixels, and the boxes of its pieces there (each from a move to the
// next, so the marks of a document spread over a window give boxes around themselves, not one
// around them all).
void flatPath(cairo_t* cr, std::vector<double>& out, std::vector<std::array<double, 4>>& boxes) {
  cairo_path_t* path = cairo_copy_path_flat(cr);
  if (!path) return;
  std::array<double, 4> box{0, 0, 0, 0};
  bool open = false;
  for (int i = 0; i < path->num_data; i += path->data[i].header.length) {
    const cairo_path_data_t& d = path->data[i];
    out.push_back(static_cast<double>(d.header.type));
    if (d.header.type == CAIRO_PATH_CLOSE_PATH) continue;
    double x = path->data[i + 1].point.x, y = path->data[i + 1].point.y;
    cairo_user_to_device(cr, &x, &y);
    out.push_back(x);
    out.push_back(y);
    if (d.header.type == CAIRO_PATH_MOVE_TO && open) {
      boxes.push_back(box);
      open = false;
    }
    if (!open) {
      box = {x, y, x, y};
      open = true;
    } else {
      box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
    }
  }
  if (open) boxes.push_back(box);
  cairo_path_destroy(path);
}

// Keeps what a paint would draw, and draws nothing.
void record(cairo_t* cr, const Color& c, const DrawStyle& style, bool fill, double lineWidth,
            const std::function<void()>& squared) {
  Sink& sink = *style.sink;
  ContentImage::Op op;
  op.color = c;
  op.fill = fill;
  op.lineWidth = lineWidth;
  op.fillRule = static_cast<int>(cairo_get_fill_rule(cr));
  op.solid = style.solid;
  op.alpha = style.alpha;
  op.groups = sink.groups;
  std::vector<std::array<double, 4>> boxes;
  flatPath(cr, op.path, boxes);
  cairo_new_path(cr);
  double a = c.alpha * style.alpha;
  // Without compositing a fill fainter than half is drawn as an outline of its squared shape.
  bool outlined = style.solid && fill && a > 0 && a < 0.5;
  if (outlined && squared) {
    squared();
    flatPath(cr, op.squared, boxes);
    cairo_new_path(cr);
  }
  // In image pixels: the clip, and how far beyond its path a paint can reach (a stroke's width,
  // its mitred corners, the outline of a faint fill, and a pixel of antialiasing).
  double x0, y0, x1, y1;
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  double cx[2] = {x0, x1}, cy[2] = {y0, y1};
  op.clip[0] = op.clip[1] = 1e300;
  op.clip[2] = op.clip[3] = -1e300;
  for (double x : cx)
    for (double y : cy) {
      double dx = x, dy = y;
      cairo_user_to_device(cr, &dx, &dy);
      op.clip[0] = std::min(op.clip[0], dx), op.clip[1] = std::min(op.clip[1], dy);
      op.clip[2] = std::max(op.clip[2], dx), op.clip[3] = std::max(op.clip[3], dy);
    }
  double width = outlined ? 2 : fill ? 0 : lineWidth;
  double reach = (width * 5 + 2) * sink.scale;
  if (a > 0 && op.clip[2] > op.clip[0] && op.clip[3] > op.clip[1]) {
    for (auto b : boxes) {
      // A piece cairo can't place (a point at no finite place) may draw anywhere in the clip.
      if (!std::all_of(b.begin(), b.end(), [](double v) { return std::isfinite(v); }))
        b = {op.clip[0], op.clip[1], op.clip[2], op.clip[3]};
      double bx0 = std::clamp(b[0] - reach, op.clip[0], op.clip[2]);
      double by0 = std::clamp(b[1] - reach, op.clip[1], op.clip[3]);
      double bx1 = std::clamp(b[2] + reach, op.clip[0], op.clip[2]);
      double by1 = std::clamp(b[3] + reach, op.clip[1], op.clip[3]);
      int ix0 = std::max(0, static_cast<int>(std::floor(bx0 / sink.scale)));
      int iy0 = std::max(0, static_cast<int>(std::floor(by0 / sink.scale)));
      int ix1 = std::min(sink.width, static_cast<int>(std::ceil(bx1 / sink.scale)));
      int iy1 = std::min(sink.height, static_cast<int>(std::ceil(by1 / sink.scale)));
      if (ix1 > ix0 && iy1 > iy0) op.area.push_back({ix0, iy0, ix1 - ix0, iy1 - iy0});
    }
  }
  sink.recording->push_back(std::move(op));
}

// The window's content, as one walk over it: the background, then the views.
void walk(cairo_t* cr, View* content, const Color& background, int width, int height,
          const DrawStyle& style) {
  cairo_rectangle(cr, 0, 0, width, height);
  paint(cr, background, style, true, 1, [&] { cairo_rectangle(cr, 0, 0, width, height); });
  // Window coordinates: origin at the bottom left, y up.
  cairo_translate(cr, 0, height);
  cairo_scale(cr, 1, -1);
  if (content) drawView(cr, *content, false, style);
}

void addArea(cairo_region_t* region, const ContentImage::Op& op) {
  for (const auto& r : op.area) cairo_region_union_rectangle(region, &r);
}

void addRegionPath(cairo_t* cr, const cairo_region_t* region) {
  int n = cairo_region_num_rectangles(region);
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  }
}

// Where two drawings differ: the areas of the things drawn that are not the same in both, in the
// same place of the order. A pixel outside them is touched by the same things in the same order
// in both, so it is the same.
cairo_region_t* changes(const std::vector<ContentImage::Op>& before,
                        const std::vector<ContentImage::Op>& now) {
  cairo_region_t* damage = cairo_region_create();
  std::size_t n = before.size(), m = now.size(), first = 0, last = 0;
  while (first < n && first < m && before[first] == now[first]) ++first;
  while (last < n - first && last < m - first && before[n - 1 - last] == now[m - 1 - last]) ++last;
  bool paired = n == m;
  for (std::size_t i = first; i < n - last; ++i)
    if (!paired || !(before[i] == now[i])) addArea(damage, before[i]);
  for (std::size_t i = first; i < m - last; ++i)
    if (!paired || !(before[i] == now[i])) addArea(damage, now[i]);
  return damage;
}

}  // namespace

void drawViews(cairo_t* cr, View& content, double height) {
  // Window coordinates: origin at the bottom left, y up.
  cairo_translate(cr, 0, height);
  cairo_scale(cr, 1, -1);
  drawView(cr, content, false, DrawStyle{});
}

ContentImage::ContentImage() = default;

cairo_surface_t* ContentImage::scratch() {
  if (!scratch_)
    scratch_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_ * scale_, height_ * scale_);
  return scratch_;
}

ContentImage::~ContentImage() { clear(); }

void ContentImage::clear() {
  if (image_) cairo_surface_destroy(image_);
  image_ = nullptr;
  if (scratch_) cairo_surface_destroy(scratch_);
  scratch_ = nullptr;
  if (drawn_) cairo_region_destroy(drawn_);
  drawn_ = nullptr;
  ops_.clear();
  width_ = height_ = 0;
}

cairo_region_t* ContentImage::update(View* content, const Color& background, int width, int height, int scale,
                                     bool solid) {
  width = std::max(1, width), height = std::max(1, height), scale = std::max(1, scale);
  // What would be drawn now, found without drawing it.
  std::vector<Op> ops;
  {
    cairo_rectangle_t extents{0, 0, static_cast<double>(width) * scale, static_cast<double>(height) * scale};
    cairo_surface_t* recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
    cairo_t* cr = cairo_create(recording);
    cairo_scale(cr, scale, scale);
    Sink sink;
    sink.recording = &ops;
    sink.scale = scale;
    sink.width = width, sink.height = height;
    walk(cr, content, background, width, height, DrawStyle{solid, 1, &sink});
    cairo_destroy(cr);
    cairo_surface_destroy(recording);
  }
  bool sized = image_ && width == width_ && height == height_ && scale == scale_;
  bool cleared = false;
  cairo_region_t* damage;
  if (sized && solid == solid_) {
    damage = changes(ops_, ops);
  } else {
    if (!sized) {
      if (scratch_) cairo_surface_destroy(scratch_);
      scratch_ = nullptr;
      if (image_) cairo_surface_destroy(image_);
      image_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
      width_ = width, height_ = height, scale_ = scale;
      cleared = true;  // a new image is clear
    }
    solid_ = solid;
    if (drawn_) cairo_region_destroy(drawn_);
    drawn_ = cairo_region_create();
    cairo_rectangle_int_t all{0, 0, width, height};
    damage = cairo_region_create_rectangle(&all);
  }
  ops_ = std::move(ops);
  if (!cairo_region_is_empty(damage)) draw(content, background, damage, cleared);
  return damage;
}

void ContentImage::draw(View* content, const Color& background, const cairo_region_t* damage, bool cleared) {
  cairo_rectangle_int_t all{0, 0, width_, height_};
  bool whole = cairo_region_contains_rectangle(damage, &all) == CAIRO_REGION_OVERLAP_IN;
  cairo_region_t* redrawn = whole ? cairo_region_create_rectangle(&all) : cairo_region_copy(damage);
  // Where something may have drawn in it.
  cairo_region_t* touched = cairo_region_create();
  for (const auto& op : ops_) addArea(touched, op);
  cairo_region_intersect(touched, redrawn);
  // Nothing is drawn where nothing touches: a new image is clear already.
  if (!cleared || !cairo_region_is_empty(touched)) {
    // The changed part is drawn as the whole window drawn anew, then kept alone: drawn through a
    // clip, or over what was drawn before, cairo cuts fills at the clip's bounds and composites
    // in another way, and edges come out a shade apart from a window drawn whole. Drawing the
    // whole (a few fills) is cheap; reading it all back and painting it on the screen is not.
    cairo_surface_t* target = whole ? image_ : scratch();
    cairo_t* cr = cairo_create(target);
    cairo_scale(cr, scale_, scale_);
    if (target != image_ || !cleared) {
      cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
      cairo_paint(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    }
    if (solid_) cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    walk(cr, content, background, width_, height_, DrawStyle{solid_, 1, nullptr});
    cairo_destroy(cr);
    if (target != image_) {
      cairo_t* keep = cairo_create(image_);
      cairo_scale(keep, scale_, scale_);
      addRegionPath(keep, redrawn);
      cairo_clip(keep);
      cairo_identity_matrix(keep);
      cairo_set_source_surface(keep, target, 0, 0);
      cairo_set_operator(keep, CAIRO_OPERATOR_SOURCE);
      cairo_paint(keep);
      cairo_destroy(keep);
    }
  }
  // Read back where something may have drawn; the rest of the changed part is clear now.
  cairo_surface_flush(image_);
  cairo_region_subtract(drawn_, redrawn);
  int stride = cairo_image_surface_get_stride(image_);
  unsigned char* data = cairo_image_surface_get_data(image_);
  int n = cairo_region_num_rectangles(touched);
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(touched, i, &r);
    unsigned char* origin = data + static_cast<std::ptrdiff_t>(r.y) * scale_ * stride +
                            static_cast<std::ptrdiff_t>(r.x) * scale_ * 4;
    cairo_surface_t* piece = cairo_image_surface_create_for_data(origin, CAIRO_FORMAT_ARGB32,
                                                                 r.width * scale_, r.height * scale_, stride);
    cairo_region_t* found = drawnRegion(piece, scale_, solid_ ? 128 : 1, solid_);
    cairo_surface_destroy(piece);
    cairo_region_translate(found, r.x, r.y);
    cairo_region_union(drawn_, found);
    cairo_region_destroy(found);
    read_ += static_cast<long long>(r.width) * r.height;
  }
  cairo_region_destroy(touched);
  cairo_region_destroy(redrawn);
  cairo_surface_mark_dirty(image_);
}

void ContentImage::paint(cairo_t* cr) const {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  if (image_ && drawn_ && !cairo_region_is_empty(drawn_)) {
    addRegionPath(cr, drawn_);
    cairo_clip(cr);
    cairo_scale(cr, 1.0 / scale_, 1.0 / scale_);
    cairo_set_source_surface(cr, image_, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
  }
  cairo_restore(cr);
}

}  // namespace platform::appkit
