/*
 * Turns a semantic colour into concrete components for one appearance; fixed and clear colours
 * come out the same in both.
 */
#include "platform/appkit/AttributedString.h"

namespace platform::appkit {

Color DynamicColor::resolved(Appearance appearance) const {
  bool dark = appearance == Appearance::darkAqua;
  switch (kind_) {
    case Kind::rgb:
      return rgba_;
    case Kind::label:
      return dark ? Color{1, 1, 1, 0.85} : Color{0, 0, 0, 0.85};
    // The alpha differs too: 0.55 on dark, 0.5 on light.
    case Kind::secondaryLabel:
      return dark ? Color{1, 1, 1, 0.55} : Color{0, 0, 0, 0.5};
    case Kind::systemRed:
      return dark ? Color{1, 69 / 255.0, 58 / 255.0, 1} : Color{1, 59 / 255.0, 48 / 255.0, 1};
    case Kind::clear:
      return Color{0, 0, 0, 0};
  }
  return rgba_;
}

}  // namespace platform::appkit
