#pragma once
// Colours as the drawing model keeps them: sRGB components and alpha, each 0 to 1.
namespace platform::appkit {

struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  static constexpr Color sRGB(double r, double g, double b, double a = 1) { return Color{r, g, b, a}; }
  static constexpr Color clear() { return Color{0, 0, 0, 0}; }
  static constexpr Color black() { return Color{0, 0, 0, 1}; }
  static constexpr Color white() { return Color{1, 1, 1, 1}; }
  // withAlphaComponent(_:): the same colour with another alpha.
  constexpr Color withAlphaComponent(double a) const { return Color{red, green, blue, a}; }
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

}  // namespace platform::appkit
