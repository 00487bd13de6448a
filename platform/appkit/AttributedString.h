#pragma once
// Fonts, colours and text made of runs that carry them: what menus, buttons and labels show.
// Colours may be semantic (the label colour) and are resolved against an appearance only when
// something is drawn, so a drawing follows light and dark mode.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/appkit/Color.h"

namespace platform::appkit {

enum class Appearance { aqua, darkAqua };

// A colour as NSColor has it: fixed sRGB components, or a system colour whose components
// depend on the appearance it is drawn in.
class DynamicColor {
 public:
  enum class Kind { rgb, label, secondaryLabel, systemRed, clear };

  static DynamicColor labelColor() { return DynamicColor(Kind::label); }
  static DynamicColor secondaryLabelColor() { return DynamicColor(Kind::secondaryLabel); }
  static DynamicColor systemRedColor() { return DynamicColor(Kind::systemRed); }
  static DynamicColor clearColor() { return DynamicColor(Kind::clear); }
  // Components between 0 and 1 in the sRGB space.
  static DynamicColor sRGB(double red, double green, double blue, double alpha = 1) {
    DynamicColor c(Kind::rgb);
    c.rgba_ = Color{red, green, blue, alpha};
    return c;
  }

  Kind kind() const { return kind_; }
  // The colour as it is drawn in the given appearance.
  Color resolved(Appearance appearance) const;
  friend bool operator==(const DynamicColor&, const DynamicColor&) = default;

 private:
  explicit DynamicColor(Kind kind) : kind_(kind) {}
  Kind kind_;
  Color rgba_;
};

enum class FontWeight { regular, medium, semibold, bold };

struct Font {
  enum class Kind { system, boldSystem, menu, menuBar, monospacedDigitSystem };
  Kind kind = Kind::system;
  double pointSize = 13;
  FontWeight weight = FontWeight::regular;

  static double systemFontSize() { return 13; }
  static double smallSystemFontSize() { return 11; }
  static Font systemFont(double size) { return {Kind::system, size, FontWeight::regular}; }
  static Font boldSystemFont(double size) { return {Kind::boldSystem, size, FontWeight::bold}; }
  // Size 0 asks for the default size of that font (14 points for menus and the menu bar).
  static Font menuFont(double size) { return {Kind::menu, size > 0 ? size : 14, FontWeight::regular}; }
  static Font menuBarFont(double size) { return {Kind::menuBar, size > 0 ? size : 14, FontWeight::regular}; }
  static Font monospacedDigitSystemFont(double size, FontWeight weight) {
    return {Kind::monospacedDigitSystem, size, weight};
  }
  friend bool operator==(const Font&, const Font&) = default;
};

// Text in runs, each with its font and foreground colour.
struct AttributedString {
  struct Run {
    std::string text;
    Font font;
    DynamicColor foregroundColor = DynamicColor::labelColor();
    friend bool operator==(const Run&, const Run&) = default;
  };
  std::vector<Run> runs;

  AttributedString() = default;
  AttributedString(std::string text, Font font, DynamicColor color = DynamicColor::labelColor()) {
    append(std::move(text), font, color);
  }
  AttributedString& append(std::string text, Font font, DynamicColor color = DynamicColor::labelColor()) {
    runs.push_back(Run{std::move(text), font, color});
    return *this;
  }
  // The plain text of all runs.
  std::string string() const {
    std::string out;
    for (const auto& run : runs) out += run.text;
    return out;
  }
  friend bool operator==(const AttributedString&, const AttributedString&) = default;
};

}  // namespace platform::appkit
