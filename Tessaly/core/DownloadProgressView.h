#pragma once
// The download row of the status menu: a thin progress bar with a one-line label under it.
// A model of the view's state; whoever draws the menu reads it.
#include <cstdint>
#include <string>

#include "platform/appkit/AttributedString.h"
#include "platform/foundation/Geometry.h"

namespace tessaly {

class DownloadProgressView {
 public:
  struct ProgressBar {
    // Bar style, small control size.
    bool indeterminate = false;
    double minValue = 0;
    double maxValue = 1;
    double doubleValue = 0;
    bool animating = false;
    platform::foundation::CGRect frame;
  };
  struct Label {
    std::string stringValue;
    platform::appkit::Font font = platform::appkit::Font::monospacedDigitSystemFont(
        platform::appkit::Font::smallSystemFontSize(), platform::appkit::FontWeight::regular);
    platform::appkit::DynamicColor textColor = platform::appkit::DynamicColor::secondaryLabelColor();
    bool editable = false;
    bool truncatesTail = true;
    platform::foundation::CGRect frame;
  };

  // The one way to make it: 280 x 40 points, resizable in width.
  DownloadProgressView();

  ProgressBar bar;
  Label detail;
  platform::foundation::CGRect frame() const { return frame_; }
  bool widthResizable() const { return true; }
  // Lays the bar and the label out for a new width (the menu's).
  void setWidth(double width);

  // One step of a download. `total` < 1 means the size is not known yet.
  void show(std::int64_t received, std::int64_t total, bool paused);

 private:
  platform::foundation::CGRect frame_;
};

// Sizes in the progress texts: file style, megabytes and gigabytes only.
std::string progressBytes(std::int64_t bytes);

}  // namespace tessaly
