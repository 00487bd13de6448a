/*
 * Carries a failure as a plain value that can be copied, stored or handed back through a pointer.
 * A caller picks the factory by where the code came from, and the factory sets the matching
 * domain. A higher-level error can keep its cause: the Cocoa factory accepts one, while the other
 * two leave it null.
 */
#pragma once
// Errors as values, in the platform's vocabulary: a domain, a code, a description and an
// optional underlying error.
#include <cstdint>
#include <memory>
#include <string>

namespace platform::foundation {

// A code has meaning only together with its domain: 4 is a missing file under Cocoa but EINTR
// under POSIX on Linux, so compare both.
inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* NSURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";

// Cocoa error codes used by the system.
inline constexpr std::int64_t NSFileNoSuchFileError = 4;
inline constexpr std::int64_t NSFileReadUnknownError = 256;
inline constexpr std::int64_t NSFileWriteUnknownError = 512;
inline constexpr std::int64_t NSFileWriteOutOfSpaceError = 640;

// URL-loading error codes.
inline constexpr std::int64_t NSURLErrorUnknown = -1;
inline constexpr std::int64_t NSURLErrorCancelled = -999;
inline constexpr std::int64_t NSURLErrorBadURL = -1000;
inline constexpr std::int64_t NSURLErrorTimedOut = -1001;
inline constexpr std::int64_t NSURLErrorUnsupportedURL = -1002;
inline constexpr std::int64_t NSURLErrorCannotFindHost = -1003;
inline constexpr std::int64_t NSURLErrorCannotConnectToHost = -1004;
inline constexpr std::int64_t NSURLErrorNetworkConnectionLost = -1005;
inline constexpr std::int64_t NSURLErrorDNSLookupFailed = -1006;
inline constexpr std::int64_t NSURLErrorHTTPTooManyRedirects = -1007;
inline constexpr std::int64_t NSURLErrorNotConnectedToInternet = -1009;
inline constexpr std::int64_t NSURLErrorBadServerResponse = -1011;
inline constexpr std::int64_t NSURLErrorInternationalRoamingOff = -1018;
inline constexpr std::int64_t NSURLErrorDataNotAllowed = -1020;
inline constexpr std::int64_t NSURLErrorSecureConnectionFailed = -1200;
inline constexpr std::int64_t NSURLErrorCannotWriteToFile = -3003;

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string description;  // the localized description
  // Null when there is no deeper cause. Copies of an error share this object, so changing it
  // through one copy shows in the others.
  std::shared_ptr<Error> underlying;

  static Error posix(int errnum, std::string description = {});
  static Error cocoa(std::int64_t code, std::string description, std::shared_ptr<Error> underlying = nullptr);
  static Error url(std::int64_t code, std::string description);
  const std::string& localizedDescription() const { return description; }
};

}  // namespace platform::foundation
