/*
 * Builds error values in which each factory fixes the domain and the caller supplies the code,
 * while the POSIX one also falls back to the system's own text for the errno when it gets no
 * description.
 */
#include "platform/foundation/Error.h"

#include <cstring>
#include <utility>

namespace platform::foundation {

namespace {
std::string describeErrno(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("Unknown error");
}
}  // namespace

Error Error::posix(int errnum, std::string description) {
  Error error;
  error.domain = NSPOSIXErrorDomain;
  error.code = errnum;
  // ENOENT without a description reads "No such file or directory" in the C locale.
  error.description = description.empty() ? describeErrno(errnum) : std::move(description);
  return error;
}

Error Error::cocoa(std::int64_t code, std::string description, std::shared_ptr<Error> underlying) {
  Error error;
  error.domain = NSCocoaErrorDomain;
  error.code = code;
  error.description = std::move(description);
  error.underlying = std::move(underlying);
  return error;
}

Error Error::url(std::int64_t code, std::string description) {
  Error error;
  error.domain = NSURLErrorDomain;
  error.code = code;
  error.description = std::move(description);
  return error;
}

}  // namespace platform::foundation
