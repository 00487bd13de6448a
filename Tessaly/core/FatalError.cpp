/*
 * Logs the message before aborting, and flushes standard error first because abort need not write
 * out buffered text.
 */
#include "core/FatalError.h"

#include <cstdio>
#include <cstdlib>

#include "platform/foundation/Log.h"

namespace tessaly {

void fatalError(const std::string& message) {
  std::string line = "Fatal error: " + message;
  platform::foundation::systemLog(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tessaly
