#include "platform/foundation/Log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/foundation/Text.h"

namespace platform::foundation {

namespace {
std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(const std::string&)>& sinkSlot() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

// One write per line, so lines from several threads never interleave.
void writeStandardError(const std::string& line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}
}  // namespace

void systemLog(std::string_view line) {
  std::string escaped = escapeControl(line);
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  // Called outside the lock so a sink may log itself.
  if (sink) {
    sink(escaped);
    return;
  }
  escaped += '\n';
  writeStandardError(escaped);
}

void setSystemLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(sinkMutex());
  sinkSlot() = std::move(sink);
}

}  // namespace platform::foundation
