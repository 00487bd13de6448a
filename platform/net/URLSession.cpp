/*
 * Runs HTTP transfers with libcurl, each on a worker thread of its own, and reports them on the
 * session's serial queue. A task goes from resume() through run(), transfer() and one performHop()
 * per address; libcurl's callbacks there parse heads and pass body bytes on. The worker waits for
 * the queue's answer on redirects and response heads, and body data is handed over through a
 * bounded buffer. complete() then reports the end on the queue and removes the task from the
 * session. A task and its session's state refer to each other until that removal or the session's
 * destruction.
 */
#include "platform/net/URLSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/foundation/SerialQueue.h"
#include "platform/foundation/Text.h"
#include "platform/net/URL.h"

namespace platform::net {
namespace pf = platform::foundation;

namespace {

// Redirects followed, not exchanges: the first request plus 16 redirects makes 17 exchanges at
// most.
constexpr int kMaxRedirects = 16;
// Data waiting for the delegate queue; the transfer pauses while more than this is queued, so
// a slow disk never lets memory grow.
constexpr std::size_t kMaxPendingBytes = 8u << 20;
constexpr long kReceiveBufferBytes = 1L << 20;

// curl_global_init must finish before other libcurl calls and need run only once. Both make() and
// resume() come through here from whatever thread they are on.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

pf::Error makeUrlError(std::int64_t code, std::shared_ptr<pf::Error> underlying = nullptr) {
  pf::Error e;
  e.domain = pf::NSURLErrorDomain;
  e.code = code;
  e.description = urlErrorDescription(code);
  e.underlying = std::move(underlying);
  return e;
}

// Other 3xx answers, such as 304, are delivered as ordinary responses.
bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Also strips the CR and LF that end a header line, so the blank line closing a head becomes an
// empty string.
std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

std::int64_t parseContentLength(const HTTPHeaders& headers) {
  // With chunked coding the length is not known in advance, so a Content-Length beside it is
  // ignored.
  if (auto te = headers.value("Transfer-Encoding"))
    if (te->find("chunked") != std::string::npos) return -1;
  auto cl = headers.value("Content-Length");
  if (!cl || cl->empty()) return -1;
  std::int64_t v = 0;
  for (char c : *cl) {
    if (c < '0' || c > '9') return -1;
    // Stops before v * 10 + 9 could exceed INT64_MAX. A number too large counts as no announced
    // length.
    if (v > (INT64_MAX - 9) / 10) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Guards gAuthorities, which workers read at the start of each hop while another thread may set
// it.
std::mutex gAuthoritiesMutex;
std::string gAuthorities;

std::string testAuthorities() {
  std::lock_guard lock(gAuthoritiesMutex);
  return gAuthorities;
}

}  // namespace

// Takes effect from the next hop that starts; a hop already running keeps what it was given.
void setCertificateAuthoritiesForTesting(const std::string& pemFile) {
  std::lock_guard lock(gAuthoritiesMutex);
  gAuthorities = pemFile;
}

std::optional<std::int64_t> hopRefusal(const URL& first, const URL& hop) {
  if (hop.scheme() != "http" && hop.scheme() != "https") return pf::NSURLErrorUnsupportedURL;
  if (hop.host().empty()) return pf::NSURLErrorBadURL;
  if (hop.scheme() == "https") return std::nullopt;
  // Plain http stays on this machine, and only for a request that was plain http on this
  // machine from the start: a remote answer must not reach local services.
  bool beganOnLoopback = first.scheme() == "http" && first.isLoopback();
  if (hop.isLoopback() && beganOnLoopback) return std::nullopt;
  return NSURLErrorAppTransportSecurityRequiresSecureConnection;
}

std::string urlErrorDescription(std::int64_t code) {
  switch (code) {
    case pf::NSURLErrorCancelled:
      return "cancelled";
    case pf::NSURLErrorBadURL:
      return "bad URL";
    case pf::NSURLErrorTimedOut:
      return "The request timed out.";
    case pf::NSURLErrorUnsupportedURL:
      return "unsupported URL";
    case pf::NSURLErrorCannotFindHost:
      return "A server with the specified hostname could not be found.";
    case pf::NSURLErrorCannotConnectToHost:
      return "Could not connect to the server.";
    case pf::NSURLErrorNetworkConnectionLost:
      return "The network connection was lost.";
    case pf::NSURLErrorHTTPTooManyRedirects:
      return "too many HTTP redirects";
    case pf::NSURLErrorBadServerResponse:
      return "bad server response";
    case NSURLErrorAppTransportSecurityRequiresSecureConnection:
      return "A secure connection (https) is required to load this address.";
    case pf::NSURLErrorSecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    default:
      return "unknown error";
  }
}

// Folds libcurl's many codes into the few URL errors callers tell apart. The exact code and text
// stay in the underlying error, so nothing is lost for diagnosis. A code without a case, such as
// CURLE_FAILED_INIT, becomes the unknown error.
pf::Error urlErrorForCurlCode(int curlCode, std::string_view detail) {
  std::int64_t code = pf::NSURLErrorUnknown;
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      code = pf::NSURLErrorCannotFindHost;
      break;
    case CURLE_COULDNT_CONNECT:
      code = pf::NSURLErrorCannotConnectToHost;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      code = pf::NSURLErrorTimedOut;
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      code = pf::NSURLErrorNetworkConnectionLost;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      code = pf::NSURLErrorSecureConnectionFailed;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      code = pf::NSURLErrorCancelled;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      code = pf::NSURLErrorUnsupportedURL;
      break;
    case CURLE_URL_MALFORMAT:
      code = pf::NSURLErrorBadURL;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      code = pf::NSURLErrorHTTPTooManyRedirects;
      break;
    case CURLE_WEIRD_SERVER_REPLY:
      code = pf::NSURLErrorBadServerResponse;
      break;
    default:
      break;
  }
  auto underlying = std::make_shared<pf::Error>();
  underlying->domain = CurlErrorDomain;
  underlying->code = curlCode;
  // libcurl does not fill its error buffer for every failure; the general text for the code stands
  // in then.
  underlying->description =
      detail.empty() ? std::string(curl_easy_strerror(static_cast<CURLcode>(curlCode))) : std::string(detail);
  return makeUrlError(code, std::move(underlying));
}

// ---------------------------------------------------------------------------------------------

class SessionTask;

// Session state shared by the URLSession and its tasks. Each task holds it strongly, so it can
// outlive the URLSession; the way back is the weak owner, which keeps state and session from
// holding each other forever.
struct URLSession::Impl {
  URLSessionConfiguration configuration;
  std::shared_ptr<pf::SerialQueue> queue;
  std::weak_ptr<URLSession> owner;

  // Guards delegate, tasks and the two invalidation flags. A task's own mutex_ may be taken while
  // this one is held, as checkInvalidation does, so never take this one while holding a task's.
  std::mutex mutex;
  std::shared_ptr<URLSessionDataDelegate> delegate;
  std::set<std::shared_ptr<SessionTask>> tasks;  // made and not yet completed
  bool invalidated = false;
  bool invalidationDelivered = false;
  std::atomic<std::uint64_t> nextIdentifier{1};

  ~Impl() {
    // The last reference may go inside a block of the queue itself; a queue must not be torn
    // down from its own thread, so another thread lets go of it.
    if (queue) std::thread([q = std::move(queue)]() mutable { q.reset(); }).detach();
  }

  // Returns a strong copy, so the delegate is called without the lock and stays alive for the call
  // even if the session lets go of it meanwhile.
  std::shared_ptr<URLSessionDataDelegate> currentDelegate() {
    std::lock_guard lock(mutex);
    return delegate;
  }

  // Called on the delegate queue when a task has completed.
  void taskCompleted(URLSession& session, const std::shared_ptr<SessionTask>& task);
  void checkInvalidation(URLSession& session);
};

// One task, used from three sides: callers on any thread, its worker, and the delegate queue. Its
// state goes from suspended to running to completed, with canceling in between when cancel() comes
// first. Threads and queue blocks capture it strongly, so it lives until its end has been
// reported.
class SessionTask : public URLSessionTask, public std::enable_shared_from_this<SessionTask> {
 public:
  // A non-null completion selects the collecting mode: the body gathers in memory and the delegate
  // gets no response, data or completion calls. It also changes how the time-out is applied.
  SessionTask(std::shared_ptr<URLSession::Impl> session, std::uint64_t id, URLRequest request,
              DataTaskCompletion completion)
      : session_(std::move(session)),
        id_(id),
        request_(std::move(request)),
        completion_(std::move(completion)) {}

  std::uint64_t taskIdentifier() const override { return id_; }
  const URLRequest& originalRequest() const override { return request_; }
  State state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }

  void resume() override {
    std::shared_ptr<URLSession> session;
    {
      std::lock_guard lock(mutex_);
      // Only the first resume starts a worker; later calls, and calls after cancel(), do nothing.
      if (state_ != State::suspended) return;
      // This strong reference travels with the worker, so a running task keeps its session alive
      // even when the caller has dropped it.
      session = session_->owner.lock();
      if (!session) return;  // the session is gone; nothing could report the outcome
      state_ = State::running;
    }
    globalInit();
    std::thread([self = shared_from_this(), session]() mutable { self->run(std::move(session)); }).detach();
  }

  void cancel() override {
    bool startSuspended = false;
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::completed || state_ == State::canceling) return;
      // Read before the state is overwritten. A suspended task has no worker that could notice the
      // cancellation, so one must be started below.
      startSuspended = state_ == State::suspended;
      state_ = State::canceling;
      // Set under the mutex, so a thread about to wait on cv_ cannot check the flag, miss the
      // notification and sleep on.
      cancelled_ = true;
      // Wakes the worker out of curl_multi_poll. Holding the mutex guarantees the handle is alive,
      // because performHop clears multi_ under it before the cleanup.
      if (multi_) curl_multi_wakeup(multi_);
    }
    // Releases a worker waiting for a delegate's answer or for room in pending_.
    cv_.notify_all();
    if (startSuspended) {
      // A task cancelled before it ran still completes, with the cancellation.
      if (auto session = session_->owner.lock())
        std::thread([self = shared_from_this(), session]() mutable {
          self->run(std::move(session));
        }).detach();
    }
  }

 private:
  // Worker thread.
  void run(std::shared_ptr<URLSession> session) {
    // A task cancelled before its worker began opens no connection and goes straight to
    // completion.
    std::optional<pf::Error> error =
        isCancelled() ? makeUrlError(pf::NSURLErrorCancelled) : transfer(session);
    auto self = shared_from_this();
    // Queued behind the data blocks of this task, so the serial queue reports the end last.
    session_->queue->async([self, session, error] { self->complete(*session, error); });
  }

  bool isCancelled() const { return cancelled_.load(); }

  // Delegate queue.
  void complete(URLSession& session, std::optional<pf::Error> error) {
    // Takes any bytes left over before the end is reported, so no data call can follow
    // didComplete.
    deliverPendingData(session);
    if (completion_) {
      // Moved out first, so the handler and what it captures are released when this call ends, not
      // when the task is destroyed.
      auto done = std::move(completion_);
      completion_ = nullptr;
      // An error discards the body and response gathered so far; the handler gets either a result
      // or an error.
      if (error)
        done({}, std::nullopt, error);
      else
        done(std::move(body_), response_, std::nullopt);
    } else if (auto delegate = session_->currentDelegate()) {
      delegate->didComplete(session, *this, error);
    }
    {
      std::lock_guard lock(mutex_);
      // Set after the callback, which therefore still sees running or canceling. A cancel() made
      // inside the callback is overwritten here.
      state_ = State::completed;
    }
    // Comes last because it may deliver didBecomeInvalid, which must follow the task's own
    // completion.
    session_->taskCompleted(session, shared_from_this());
  }

  // One exchange, following redirects. Returns the error that ended it, if any.
  std::optional<pf::Error> transfer(const std::shared_ptr<URLSession>& session) {
    // Working copies, since a redirect may change all three while request_ stays as the caller
    // gave it.
    std::string address = request_.url;
    std::string method = request_.httpMethod.empty() ? "GET" : request_.httpMethod;
    std::string body = request_.httpBody;
    // Kept for the whole chain, because hopRefusal judges each address against where the request
    // began.
    auto first = URL::parse(address);
    if (!first) return makeUrlError(pf::NSURLErrorBadURL);
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
      auto url = URL::parse(address);
      if (!url) return makeUrlError(pf::NSURLErrorBadURL);
      // Checked before performHop opens anything, so a refused address is never contacted.
      if (auto refusal = hopRefusal(*first, *url)) return makeUrlError(*refusal);

      HopResult result = performHop(session, *url, method, body);
      // Comes before the libcurl code is looked at: a callback that stops the transfer shows up
      // there as a write error, which would hide that it was a cancellation.
      if (isCancelled() || result.abortedByDelegate) return makeUrlError(pf::NSURLErrorCancelled);
      if (result.redirectTo) {
        // Reached at hop 16, when the seventeenth exchange answers with yet another redirect.
        if (hop == kMaxRedirects) return makeUrlError(pf::NSURLErrorHTTPTooManyRedirects);
        // 303 always turns into GET; 301 and 302 do for POST, as browsers and the platform do.
        if (result.status == 303 || ((result.status == 301 || result.status == 302) && method == "POST")) {
          // HEAD stays HEAD, so no body is fetched that was not asked for. 307 and 308 do not come
          // here and repeat the method and the body.
          if (method != "HEAD") method = "GET";
          body.clear();
        }
        address = *result.redirectTo;
        continue;
      }
      // The response and part of the body may already have reached the delegate, which then learns
      // of the failure in didComplete.
      if (result.curlCode != CURLE_OK) return urlErrorForCurlCode(result.curlCode, result.detail);
      if (!responseDelivered_) {
        // A response without a header block end (should not happen); deliver what there is.
        if (!deliverResponse(*session)) return makeUrlError(pf::NSURLErrorCancelled);
      }
      return std::nullopt;
    }
    return makeUrlError(pf::NSURLErrorHTTPTooManyRedirects);
  }

  // What one exchange came to. redirectTo is set only for a redirect that was accepted and
  // received without error. abortedByDelegate tells a refused response from a network failure.
  struct HopResult {
    int curlCode = CURLE_OK;
    std::string detail;
    int status = 0;
    std::optional<std::string> redirectTo;
    bool abortedByDelegate = false;
  };

  // Makes one exchange with a single address and blocks the worker until it ends. The head and
  // body leave through the callbacks while it runs; the return value only says how it ended and
  // where to go next.
  HopResult performHop(const std::shared_ptr<URLSession>& session, const URL& url, const std::string& method,
                       const std::string& body) {
    HopResult result;
    // A plain pointer is enough: the caller's shared pointer outlives the hop, and the callbacks
    // that use it run only inside this call.
    hopSession_ = session.get();
    hopStatus_ = 0;
    hopHeaders_.clear();
    hopIsRedirect_ = false;
    hopAborted_ = false;
    // Reset for each hop, since every new address brings a head of its own to deliver.
    responseDelivered_ = false;
    currentUrl_ = url.absoluteString();

    CURL* easy = curl_easy_init();
    if (!easy) {
      result.curlCode = CURLE_FAILED_INIT;
      return result;
    }
    // Starts empty so that an unfilled buffer can be told apart. It must stay valid as long as
    // libcurl may write to it, which is until the handle is cleaned up.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_URL, url.absoluteString().c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for time-outs, which would be unsound with transfers on
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are checked and followed here
    // The certificate must chain to an accepted authority, and with the value 2 below it must also
    // name the host.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, session_->configuration.userAgent.c_str());
    // Loopback never goes through a proxy the environment may name.
    if (url.isLoopback()) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // A proxy's "200 Connection established" is not the server's answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (auto authorities = testAuthorities(); !authorities.empty())
      curl_easy_setopt(easy, CURLOPT_CAINFO, authorities.c_str());

    // A request with a time-out of zero or less takes the session's value.
    double timeout = request_.timeoutInterval > 0 ? request_.timeoutInterval
                                                  : session_->configuration.timeoutIntervalForRequest;
    // Rounded up, and never passed as 0, which libcurl takes as its default or as no limit: 0.0004
    // seconds becomes 1 millisecond.
    long timeoutMs = static_cast<long>(std::ceil(timeout * 1000.0));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, timeoutMs));
    // Reading completion_ here is sound because the queue touches it for writing only in
    // complete(), after the worker has finished.
    if (completion_) {
      // Small exchanges (health checks, measurements, relays): a limit on the whole exchange.
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, timeoutMs));
    } else {
      // Streams of any length: only idleness ends them, never their total duration.
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // Whole seconds, rounded up: 2.3 becomes 3. The transfer fails once it has stayed below one
      // byte a second for that long.
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeout))));
    }

    if (method == "HEAD") {
      // Changing only the method word would leave libcurl waiting for a body that a HEAD answer
      // never has.
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !body.empty()) {
      if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      // POST, PUT and PATCH send a body even when it is empty, so the server sees a length of 0. A
      // DELETE without a body sends none.
      if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        // Must precede COPYPOSTFIELDS, which copies this many bytes; without it the copy would
        // stop at the first zero byte of a binary body.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
        // Setting post fields turns the request into a POST. This puts the real word back, also
        // for a GET with a body, which the line further up passed over.
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
    }

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request_.allHTTPHeaderFields.fields()) {
      // Header names and values may not carry line breaks (they would smuggle other headers).
      if (name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos)
        continue;
      // libcurl's own notation: "Name;" sends the header with an empty value, while "Name:" would
      // remove it.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // Removes the "Expect: 100-continue" libcurl may add for larger bodies, which can cost a wait
    // before the body is sent.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &SessionTask::headerCallback);
    // The callbacks are static and get the task back through this pointer. They run on this
    // worker, inside curl_multi_perform.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &SessionTask::writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    // A multi handle for just one transfer, because curl_multi_wakeup lets cancel() interrupt its
    // wait from another thread.
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, easy);
    {
      std::lock_guard lock(mutex_);
      // From here cancel() can wake the transfer. A cancel() that came earlier has set the flag,
      // which the loop checks before its first step.
      multi_ = multi;
    }
    CURLcode code = CURLE_OK;
    bool finished = false;
    while (!isCancelled()) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        finished = true;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // Only this message carries the transfer's result; curl_multi_perform itself reports just
        // the state of the multi handle.
        if (msg->msg == CURLMSG_DONE) {
          code = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      // Sleeps until the socket is ready, libcurl has a timer due or cancel() wakes it, for a
      // second at most. A wake-up sent just before the call is not lost: the poll then returns at
      // once.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    {
      std::lock_guard lock(mutex_);
      // Withdrawn before the cleanup below, so cancel() cannot wake a freed handle.
      multi_ = nullptr;
    }
    // Ending without a result must not pass for success. After a cancellation the code may stay
    // CURLE_OK, since transfer() checks the flag first.
    if (!finished && !isCancelled()) code = CURLE_FAILED_INIT;

    result.curlCode = code;
    result.detail = errbuf;
    result.status = hopStatus_;
    result.abortedByDelegate = hopAborted_;
    if (hopIsRedirect_ && code == CURLE_OK) {
      char* target = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
        result.redirectTo = std::string(target);
      else
        result.curlCode = CURLE_WEIRD_SERVER_REPLY;
    }
    // The transfer must leave the multi handle before either is freed, and the header list must
    // outlast the transfer that uses it.
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    return result;
  }

  static size_t headerCallback(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<SessionTask*>(user);
    // Returning a count other than the one given makes libcurl abort the transfer; this is how a
    // false from onHeaderLine stops it.
    return self->onHeaderLine(std::string_view(data, size * count)) ? size * count : 0;
  }

  static size_t writeCallback(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<SessionTask*>(user);
    return self->onBody(std::string_view(data, size * count)) ? size * count : 0;
  }

  // Gets one header line per call and builds the head in hopStatus_ and hopHeaders_. The blank
  // line at its end decides what follows: wait for the next head, follow a redirect, or deliver
  // the response. False aborts the transfer.
  bool onHeaderLine(std::string_view line) {
    if (isCancelled()) return false;
    if (responseDelivered_) return true;  // trailers
    if (line.rfind("HTTP/", 0) == 0) {
      // A new head begins (interim 1xx answers come first).
      hopHeaders_.clear();
      hopStatus_ = 0;
      // The digits after the first space are the status: "HTTP/1.1 404 Not Found" gives 404, and
      // so does "HTTP/2 404".
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        int status = 0;
        for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          status = status * 10 + (line[i] - '0');
        hopStatus_ = status;
      }
      return true;
    }
    std::string trimmed = trim(line);
    if (trimmed.empty()) {
      // End of one head.
      if (hopStatus_ >= 100 && hopStatus_ < 200) return true;
      // Without a Location, or when the delegate declines, the redirect is delivered as the answer
      // together with its body.
      if (isRedirectStatus(hopStatus_) && hopHeaders_.value("Location") &&
          followRedirect(*hopSession_->shared_from_this())) {
        // Makes onBody drop the redirect's body and performHop look up the target.
        hopIsRedirect_ = true;
        return true;
      }
      if (!deliverResponse(*hopSession_->shared_from_this())) {
        // Marks the stop as the delegate's decision or a cancellation, so that transfer() does not
        // report a network error.
        hopAborted_ = true;
        return false;
      }
      return true;
    }
    // Splits at the first colon only, so values with colons of their own stay whole. Lines without
    // a name are skipped.
    auto colon = trimmed.find(':');
    if (colon != std::string::npos && colon > 0)
      hopHeaders_.add(trimmed.substr(0, colon), trim(std::string_view(trimmed).substr(colon + 1)));
    return true;
  }

  // A snapshot. The callers build it on the worker and move it into the queue's block, so the
  // delegate queue never reads the hop fields.
  HTTPURLResponse hopResponse() const {
    HTTPURLResponse response;
    response.statusCode = hopStatus_;
    response.allHeaderFields = hopHeaders_;
    response.expectedContentLength = parseContentLength(hopHeaders_);
    response.url = currentUrl_;
    return response;
  }

  // Runs `question` on the delegate queue and waits for its answer; absent when the task was
  // cancelled first. Worker thread.
  template <class Answer>
  std::optional<Answer> askOnDelegateQueue(std::function<Answer()> question) {
    // Shared with the block, because after a cancellation the worker stops waiting while the block
    // may still run and store its answer. Calling this on the delegate queue itself would wait for
    // a block that cannot start.
    auto answer = std::make_shared<std::optional<Answer>>();
    auto self = shared_from_this();
    session_->queue->async([self, answer, question = std::move(question)] {
      // Runs without the lock, since the delegate may call cancel() or state(), which take it.
      Answer value = question();
      {
        std::lock_guard lock(self->mutex_);
        *answer = value;
      }
      self->cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    // The flag in the condition frees the worker even when the queue is busy for a long time.
    cv_.wait(lock, [&] { return answer->has_value() || cancelled_.load(); });
    return *answer;
  }

  // Asks the delegate whether to follow the redirect just received; without a delegate it is
  // followed. Worker thread.
  bool followRedirect(URLSession& sessionRef) {
    // The delegate is asked for tasks with a completion handler too, unlike for their response and
    // data.
    if (!session_->currentDelegate()) return true;
    auto self = shared_from_this();
    auto session = sessionRef.shared_from_this();
    auto follow = askOnDelegateQueue<bool>([self, session, response = hopResponse()] {
      auto delegate = self->session_->currentDelegate();
      // Fetched again on the queue, because the session may have let go of its delegate since the
      // check above.
      return !delegate || delegate->willPerformHTTPRedirection(*session, *self, response);
    });
    // Cancelled meanwhile: the transfer ends either way.
    return follow.value_or(true);
  }

  // Hands the response head to the delegate queue and waits for the answer. Worker thread.
  bool deliverResponse(URLSession& sessionRef) {
    // Set before asking, so later header lines count as trailers and onBody does not deliver the
    // head a second time.
    responseDelivered_ = true;
    auto self = shared_from_this();
    auto session = sessionRef.shared_from_this();
    auto answer = askOnDelegateQueue<ResponseDisposition>([self, session, response = hopResponse()] {
      // A cancel() made before this block ran spares the delegate the response.
      if (self->isCancelled()) return ResponseDisposition::cancel;
      if (self->completion_) {
        // Only stored here; complete() hands it to the handler, on this same queue.
        self->response_ = response;
      } else if (auto delegate = self->session_->currentDelegate()) {
        return delegate->didReceiveResponse(*session, *self, response);
      }
      return ResponseDisposition::allow;
    });
    // An absent answer means cancelled and compares unequal to allow, so it stops the transfer as
    // well.
    return answer == ResponseDisposition::allow && !cancelled_.load();
  }

  bool onBody(std::string_view data) {
    // Returns true so that libcurl reads the redirect to its end; false would turn it into a
    // failed transfer.
    if (hopIsRedirect_) return true;  // the body of a redirect is not the answer
    if (isCancelled()) return false;
    if (!responseDelivered_) {
      // Body without a head end seen (HTTP/0.9-like answers); treat what we have as the head.
      if (!deliverResponse(*hopSession_->shared_from_this())) {
        hopAborted_ = true;
        return false;
      }
    }
    if (completion_) {
      // Needs no lock: the worker alone appends, and complete() reads the body only after the
      // worker has queued it.
      body_.append(data);
      return true;
    }
    std::unique_lock lock(mutex_);
    // Blocking here stops the reading from the socket, which in turn slows the sender. The size is
    // tested before appending, so the buffer may pass the limit by one chunk.
    cv_.wait(lock, [&] { return pending_.size() < kMaxPendingBytes || cancelled_.load(); });
    if (cancelled_.load()) return false;
    if (pending_.capacity() == 0 && spare_.capacity() > 0) pending_.swap(spare_);
    pending_.append(data);
    // One queued block takes everything gathered until it runs, so more are not needed. The flag
    // changes under the same lock as the buffer, so no bytes are left without a block to deliver
    // them.
    if (!drainScheduled_) {
      drainScheduled_ = true;
      lock.unlock();
      auto self = shared_from_this();
      auto session = hopSession_->shared_from_this();
      session_->queue->async([self, session] { self->deliverPendingData(*session); });
    }
    return true;
  }

  // Delegate queue.
  void deliverPendingData(URLSession& session) {
    std::string chunk;
    {
      std::lock_guard lock(mutex_);
      // Takes the whole buffer in one step, so the worker can fill an empty one while the delegate
      // handles this chunk.
      chunk.swap(pending_);
      drainScheduled_ = false;
    }
    // Tells a worker held up in onBody that there is room again, before the possibly slow delegate
    // call.
    cv_.notify_all();
    // After a cancellation the bytes are dropped instead of delivered.
    if (!chunk.empty() && !isCancelled()) {
      if (auto delegate = session_->currentDelegate()) delegate->didReceiveData(session, *this, chunk);
    }
    chunk.clear();
    std::lock_guard lock(mutex_);
    if (spare_.capacity() == 0) spare_.swap(chunk);
  }

  std::shared_ptr<URLSession::Impl> session_;
  const std::uint64_t id_;
  const URLRequest request_;
  DataTaskCompletion completion_;  // set: collect the body (touched by the worker, then the queue)
  std::string body_;
  std::optional<HTTPURLResponse> response_;

  // Guards state_, multi_ and the pending data with its flag, as well as the answers in
  // askOnDelegateQueue. Delegate calls and completion handlers run without it.
  mutable std::mutex mutex_;
  // Signalled by cancel(), by a stored answer and by a drained buffer. The waits test their own
  // condition, so one variable serves them all.
  std::condition_variable cv_;
  State state_ = State::suspended;
  // Never goes back to false, unlike state_, which moves on to completed. Atomic, so the callbacks
  // can test it without the lock.
  std::atomic<bool> cancelled_{false};
  // Non-null only while performHop drives a transfer, which makes it the sign that there is
  // something to wake.
  CURLM* multi_ = nullptr;
  std::string pending_;
  std::string spare_;
  bool drainScheduled_ = false;

  // Worker thread only.
  URLSession* hopSession_ = nullptr;
  int hopStatus_ = 0;
  HTTPHeaders hopHeaders_;
  bool hopIsRedirect_ = false;
  bool hopAborted_ = false;
  bool responseDelivered_ = false;
  std::string currentUrl_;

  friend struct URLSession::Impl;
};

void URLSession::Impl::taskCompleted(URLSession& session, const std::shared_ptr<SessionTask>& task) {
  {
    std::lock_guard lock(mutex);
    // Ends the mutual ownership between the task and the session state. The lock is released
    // before checkInvalidation, which takes it again.
    tasks.erase(task);
  }
  checkInvalidation(session);
}

void URLSession::Impl::checkInvalidation(URLSession& session) {
  std::shared_ptr<URLSessionDataDelegate> released;
  {
    std::lock_guard lock(mutex);
    // Runs after each completion and after each invalidation request, so it must do nothing until
    // asked for and nothing once delivered.
    if (!invalidated || invalidationDelivered) return;
    // Tasks that were never resumed do not hold up the invalidation; running or cancelling ones
    // do, and the completion of the last of them comes back here.
    for (const auto& t : tasks)
      if (t->state() != URLSessionTask::State::suspended) return;
    invalidationDelivered = true;
    // Moved out under the lock, so didBecomeInvalid runs without it and later lookups find no
    // delegate.
    released = std::move(delegate);
    delegate = nullptr;
  }
  if (released) {
    released->didBecomeInvalid(session);
    // The delegate may own the queue this runs on; it goes on another thread.
    std::thread([d = std::move(released)]() mutable { d.reset(); }).detach();
  }
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration,
                                             std::shared_ptr<URLSessionDataDelegate> delegate,
                                             std::shared_ptr<pf::SerialQueue> delegateQueue) {
  globalInit();
  auto session = std::shared_ptr<URLSession>(new URLSession());
  session->impl_ = std::make_shared<Impl>();
  session->impl_->configuration = std::move(configuration);
  session->impl_->delegate = std::move(delegate);
  // A queue passed in is shared with the caller, who can then run other work in order with the
  // callbacks. Without one the session makes its own.
  session->impl_->queue =
      delegateQueue ? std::move(delegateQueue) : std::make_shared<pf::SerialQueue>("platform.net.session");
  // Tasks find the session only through this; while it is unset, resume() would do nothing.
  session->impl_->owner = session;
  return session;
}

// Has no delegate, so results arrive only through completion handlers and permitted redirects are
// followed without asking.
std::shared_ptr<URLSession> URLSession::shared() {
  // Never destroyed: transfers may still be running while the process exits.
  static auto* session =
      new std::shared_ptr<URLSession>(make(URLSessionConfiguration::defaultConfiguration(), nullptr,
                                           std::make_shared<pf::SerialQueue>("platform.net.shared-session")));
  return *session;
}

URLSession::~URLSession() {
  // Tasks never resumed would otherwise keep the session's state alive; the delegate goes on
  // another thread, since this may run inside a block of the delegate queue.
  std::shared_ptr<URLSessionDataDelegate> delegate;
  {
    std::lock_guard lock(impl_->mutex);
    // Running tasks hold the session, so those found here were never resumed. Dropping them breaks
    // the cycle between each task and the state it holds.
    impl_->tasks.clear();
    delegate = std::move(impl_->delegate);
    impl_->delegate = nullptr;
  }
  if (delegate) std::thread([d = std::move(delegate)]() mutable { d.reset(); }).detach();
}

std::shared_ptr<URLSessionTask> URLSession::dataTask(URLRequest request) {
  return dataTask(std::move(request), nullptr);
}

std::shared_ptr<URLSessionTask> URLSession::dataTask(URLRequest request, DataTaskCompletion completion) {
  auto task = std::make_shared<SessionTask>(impl_, impl_->nextIdentifier++, std::move(request),
                                            std::move(completion));
  bool invalid = false;
  {
    std::lock_guard lock(impl_->mutex);
    // Read under the same lock as the insertion below, so invalidateAndCancel either finds this
    // task in the set or this call sees the flag. No task slips between the two.
    invalid = impl_->invalidated;
    impl_->tasks.insert(task);
  }
  // A task of an invalidated session never transfers; it completes at once, cancelled.
  if (invalid) task->cancel();
  return task;
}

void URLSession::finishTasksAndInvalidate() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->invalidated = true;
  }
  auto self = shared_from_this();
  // Covers a session with nothing running, where no completion would trigger the check. The block
  // holds the session until it has run.
  impl_->queue->async([self] { self->impl_->checkInvalidation(*self); });
}

void URLSession::invalidateAndCancel() {
  std::vector<std::shared_ptr<SessionTask>> running;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->invalidated = true;
    // A copy, because tasks must be cancelled without holding the lock and completions remove
    // entries from the set meanwhile.
    running.assign(impl_->tasks.begin(), impl_->tasks.end());
  }
  // Suspended tasks are cancelled as well; each reports its cancellation before didBecomeInvalid
  // is delivered.
  for (auto& task : running) task->cancel();
  auto self = shared_from_this();
  impl_->queue->async([self] { self->impl_->checkInvalidation(*self); });
}

// Read without the lock, since neither the configuration nor the queue is replaced after make().
const URLSessionConfiguration& URLSession::configuration() const { return impl_->configuration; }
const std::shared_ptr<pf::SerialQueue>& URLSession::delegateQueue() const { return impl_->queue; }

}  // namespace platform::net
