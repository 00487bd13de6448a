#pragma once
// URL loading over libcurl, in the shape of the platform's URL session.
//
// A session runs each task on a worker thread of its own and calls its delegate (or a task's
// completion handler) on one serial delegate queue, in order: the response, the data chunks,
// the completion. Policy that holds for every request, whatever the caller asks:
//   - TLS certificates and host names are always verified;
//   - plain http is used only for loopback hosts (127.0.0.0/8, ::1, localhost); any other http
//     address fails with NSURLErrorAppTransportSecurityRequiresSecureConnection;
//   - redirects are followed (at most 16) only to https, or to http on a loopback host when
//     the request itself began over http on loopback: an https answer never sends the caller
//     to services of this machine;
//   - a proxy's own answers (its CONNECT head) never count as the server's response;
//   - only http and https are spoken.
// Transfer failures arrive as platform::foundation::Error in NSURLErrorDomain, with the
// libcurl error underneath for the log.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"

namespace platform::foundation {
class SerialQueue;
}

namespace platform::net {

// Not in Error.h: only URL loading produces it.
inline constexpr std::int64_t NSURLErrorAppTransportSecurityRequiresSecureConnection = -1022;
inline constexpr const char* CurlErrorDomain = "CurlErrorDomain";

class URLSession;

enum class ResponseDisposition { cancel, allow };

class URLSessionTask {
 public:
  enum class State { suspended, running, canceling, completed };
  virtual ~URLSessionTask() = default;
  virtual std::uint64_t taskIdentifier() const = 0;
  virtual const URLRequest& originalRequest() const = 0;
  virtual State state() const = 0;
  // Starts a suspended task; does nothing otherwise.
  virtual void resume() = 0;
  // Ends the transfer soon; the completion then carries NSURLErrorCancelled (unless it had
  // already ended). Callable from any thread, also from the task's own callbacks.
  virtual void cancel() = 0;
};

// Called on the session's delegate queue, one call at a time, in transfer order.
class URLSessionDataDelegate {
 public:
  virtual ~URLSessionDataDelegate() = default;
  // The final response head (redirects already followed). `cancel` ends the task, which then
  // completes with NSURLErrorCancelled; no data is delivered.
  virtual ResponseDisposition didReceiveResponse(URLSession& session, URLSessionTask& task,
                                                 const HTTPURLResponse& response) {
    return ResponseDisposition::allow;
  }
  virtual void didReceiveData(URLSession& session, URLSessionTask& task, std::string_view data) {}
  // willPerformHTTPRedirection: asked before a redirect is followed (one the rules above allow),
  // for tasks with a completion handler too. False follows none: the redirect's own answer
  // (its status, head and body) is then the final one.
  virtual bool willPerformHTTPRedirection(URLSession& session, URLSessionTask& task,
                                          const HTTPURLResponse& redirect) {
    return true;
  }
  // Last call for a task; `error` absent on success (any HTTP status counts as success).
  virtual void didComplete(URLSession& session, URLSessionTask& task,
                           const std::optional<foundation::Error>& error) {}
  // After invalidation, once every task has completed; the session then lets go of its delegate.
  virtual void didBecomeInvalid(URLSession& session) {}
};

struct URLSessionConfiguration {
  // Idle time-out of delegate tasks whose request names none (URLRequest's own default wins).
  double timeoutIntervalForRequest = 60.0;
  std::string userAgent = "Tessaly/1.0";
  static URLSessionConfiguration defaultConfiguration() { return {}; }
};

using DataTaskCompletion = std::function<void(std::string body, std::optional<HTTPURLResponse> response,
                                              std::optional<foundation::Error> error)>;

class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  // `delegateQueue` absent: the session makes a serial queue of its own. The session holds
  // its delegate strongly until it is invalidated and its tasks have completed.
  static std::shared_ptr<URLSession> make(URLSessionConfiguration configuration,
                                          std::shared_ptr<URLSessionDataDelegate> delegate = nullptr,
                                          std::shared_ptr<foundation::SerialQueue> delegateQueue = nullptr);
  // The process's shared session (no delegate; completion handlers on its own queue).
  static std::shared_ptr<URLSession> shared();

  ~URLSession();

  // A suspended task reporting to the delegate.
  std::shared_ptr<URLSessionTask> dataTask(URLRequest request);
  // A suspended task that collects the body and calls `completion` once on the delegate queue.
  std::shared_ptr<URLSessionTask> dataTask(URLRequest request, DataTaskCompletion completion);

  // No new tasks; running ones finish, then the delegate is released.
  void finishTasksAndInvalidate();
  // No new tasks; running ones are cancelled, then the delegate is released.
  void invalidateAndCancel();

  const URLSessionConfiguration& configuration() const;
  const std::shared_ptr<foundation::SerialQueue>& delegateQueue() const;

  struct Impl;

 private:
  URLSession() = default;
  std::shared_ptr<Impl> impl_;
};

// Whether one hop of a request that began at `first` may go to `hop` (the first hop is `first`
// itself): absent when it may, else the URL error code that ends the request.
std::optional<std::int64_t> hopRefusal(const URL& first, const URL& hop);

// Tests: certificate authorities trusted instead of the system's (a PEM file), or the system's
// again with an empty path.
void setCertificateAuthoritiesForTesting(const std::string& pemFile);

// The URL error for a libcurl result (CURLcode as int), with the curl text underneath.
foundation::Error urlErrorForCurlCode(int curlCode, std::string_view detail = {});
// The platform's description of a URL error code.
std::string urlErrorDescription(std::int64_t code);

}  // namespace platform::net
