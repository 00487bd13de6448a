// The every-app log: one time-stamped line per call, appended to a file that is never emptied,
// and every line also in the system log.
#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <utility>

#include "core/EveryAppMode.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace pf = platform::foundation;

std::string everyAppTimestamp(double seconds) {
  static const std::u16string pattern = u"yyyy-MM-dd HH:mm:ss";
  UErrorCode status = U_ZERO_ERROR;
  // The default locale and time zone are the system's; the locale brings its calendar.
  UDateFormat* format = udat_open(UDAT_PATTERN, UDAT_PATTERN, nullptr, nullptr, 0,
                                  reinterpret_cast<const UChar*>(pattern.data()),
                                  static_cast<int32_t>(pattern.size()), &status);
  if (U_FAILURE(status) || !format) {
    if (format) udat_close(format);
    return "????-??-?? ??:??:??";
  }
  UChar buffer[64];
  status = U_ZERO_ERROR;
  int32_t length = udat_format(format, seconds * 1000.0, buffer, 64, nullptr, &status);
  udat_close(format);
  if (U_FAILURE(status) || length < 0 || length > 64) return "????-??-?? ??:??:??";
  return pf::fromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length));
}

LogCallback everyAppLogWriter(std::filesystem::path file) {
  return [file = std::move(file)](const std::string& line) {
    pf::systemLog(line);
    auto handle = pf::FileHandle::forWriting(file, /*append=*/true);
    if (!handle) return;
    handle->seekToEnd();
    // One entry is one line of the file, whatever another application put into a name.
    handle->write(everyAppTimestamp(pf::clock().now()) + " " + pf::escapeControl(line) + "\n");
    handle->closeCompat();
  };
}

EveryAppSystem& everyAppSystem() {
  static EveryAppSystem system{[](const std::string& url) {
    // No settings application answers these addresses here; the permission is given in the
    // desktop that stands in for other applications.
    pf::systemLog("every-app: the Accessibility permission is granted in the system's settings (" + url +
                  ")");
  }};
  return system;
}

}  // namespace tessaly
