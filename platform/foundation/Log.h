#pragma once
// The system log. A line is always data, never a format; control characters are escaped.
#include <functional>
#include <string>
#include <string_view>

namespace platform::foundation {

void systemLog(std::string_view line);
// Tests can watch the system log; nullptr restores writing to standard error.
void setSystemLogSink(std::function<void(const std::string&)> sink);

}  // namespace platform::foundation
