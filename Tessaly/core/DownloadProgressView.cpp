#include "core/DownloadProgressView.h"

#include <algorithm>
#include <cmath>

#include "AppDelegate.h"
#include "core/Localization.h"
#include "platform/foundation/NumberFormatter.h"

namespace tessaly {
namespace pf = platform::foundation;

std::string progressBytes(std::int64_t bytes) {
  return pf::formatByteCount(bytes, pf::ByteCountStyle::file, pf::useMB | pf::useGB);
}

DownloadProgressView::DownloadProgressView() : frame_{{0, 0}, {280, 40}} { setWidth(280); }

void DownloadProgressView::setWidth(double width) {
  frame_.size.width = width;
  // Bar: 24 from the leading edge (under the menu's titles), 16 from the trailing edge, 4 from
  // the top; the label starts under it, 3 below, and may end before the bar's end.
  constexpr double kBarHeight = 12, kLabelHeight = 14;
  bar.frame = pf::CGRect{{24, 4}, {std::max(0.0, width - 24 - 16), kBarHeight}};
  detail.frame = pf::CGRect{{24, 4 + kBarHeight + 3}, {bar.frame.size.width, kLabelHeight}};
}

void DownloadProgressView::show(std::int64_t received, std::int64_t total, bool paused) {
  if (total < 1) {
    bar.indeterminate = true;
    bar.animating = true;
    detail.stringValue = paused ? L("safari_app_download_paused") : "";
    return;
  }
  double value = std::min(static_cast<double>(received) / static_cast<double>(total), 1.0);
  bar.indeterminate = false;
  bar.doubleValue = value;
  bar.animating = false;
  if (paused) {
    detail.stringValue = L("safari_app_download_paused");
    return;
  }
  detail.stringValue =
      L("safari_app_download_progress", {progressBytes(received), progressBytes(total),
                                         AppDelegate::formatPercent(std::floor(value * 100) / 100)});
}

}  // namespace tessaly
