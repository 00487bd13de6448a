// URL loading against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "fixtures/ClosedPort.h"
#include "fixtures/TestHttpServer.h"
#include "platform/foundation/SerialQueue.h"
#include "platform/net/URLSession.h"

namespace {
using namespace platform::net;
namespace pf = platform::foundation;
using tessaly::testing::TestHttpServer;

// Loads URLs through URLSession from servers started on loopback and checks the answers, the error
// codes, the redirect rules and the order of delegate calls. Simple cases go through fetch, which
// turns a completion handler into a blocking call. The DelegateTask cases give the session a
// Recorder, whose callbacks fill fields on the delegate queue while the test thread waits on a
// condition variable. Those fields are shared between threads, so the Recorder's mutex guards
// them. The redirect rule and the curl code mapping are plain functions, tested without any
// transfer.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  // The i / 13 term moves the sequence on by one letter after every 13 bytes, so data put together
  // in the wrong order is likely to differ. Index 0 gives 'a', index 1 gives 'h', and index 13
  // gives (91 + 1) % 26 = 14, which is 'o'.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// Records every delegate call; tests wait for the completion.
class Recorder : public URLSessionDataDelegate {
 public:
  // These three settings steer the callbacks. Set them before a task is resumed, or under the
  // mutex once callbacks may be running.
  ResponseDisposition disposition = ResponseDisposition::allow;
  bool cancelOnFirstData = false;
  bool followRedirects = true;

  // The returned value decides whether the redirect is followed. The status is recorded either
  // way, so a test can count how often it was asked.
  bool willPerformHTTPRedirection(URLSession&, URLSessionTask&, const HTTPURLResponse& r) override {
    std::lock_guard lock(mutex);
    redirects.push_back(r.statusCode);
    threads.insert(std::this_thread::get_id());
    return followRedirects;
  }
  ResponseDisposition didReceiveResponse(URLSession&, URLSessionTask&, const HTTPURLResponse& r) override {
    std::lock_guard lock(mutex);
    events.push_back("response");
    response = r;
    threads.insert(std::this_thread::get_id());
    return disposition;
  }
  void didReceiveData(URLSession&, URLSessionTask& task, std::string_view data) override {
    std::lock_guard lock(mutex);
    // Notes data that arrives after the completion, which a cancelled task must not deliver.
    if (completed) dataAfterCompletion = true;
    // A run of data calls becomes one entry, so the order can be compared without knowing the
    // chunk count: three chunks still give response, data, complete.
    if (events.empty() || events.back() != "data") events.push_back("data");
    body.append(data);
    ++chunks;
    threads.insert(std::this_thread::get_id());
    // Called with the mutex held. The mutex is not recursive, so cancel() must not call back into
    // this recorder on the same thread before it returns.
    if (cancelOnFirstData) task.cancel();
  }
  void didComplete(URLSession&, URLSessionTask&, const std::optional<pf::Error>& e) override {
    {
      // The inner block releases the lock before the notification, so a woken waiter can take it
      // at once.
      std::lock_guard lock(mutex);
      events.push_back("complete");
      error = e;
      completed = true;
      threads.insert(std::this_thread::get_id());
    }
    cv.notify_all();
  }
  void didBecomeInvalid(URLSession&) override {
    {
      std::lock_guard lock(mutex);
      invalid = true;
    }
    cv.notify_all();
  }
  bool waitComplete(double seconds = 20) {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so a completion that came before the wait is not
    // missed. The result is false when the time runs out first.
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return completed; });
  }
  bool waitInvalid(double seconds = 20) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return invalid; });
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::optional<HTTPURLResponse> response;
  std::string body;
  int chunks = 0;
  bool completed = false;
  bool invalid = false;
  bool dataAfterCompletion = false;
  std::optional<pf::Error> error;
  // A set, so a single element at the end proves that the recorded callbacks ran on one thread.
  std::set<std::thread::id> threads;
  std::vector<int> redirects;  // the statuses of the redirects the delegate was asked about
};

struct DataResult {
  std::string body;
  std::optional<HTTPURLResponse> response;
  std::optional<pf::Error> error;
};

// Starts a task with a completion handler and blocks until it has reported. After 30 seconds it
// gives up and returns an empty result with neither response nor error, so callers check for one
// before using it.
DataResult fetch(URLRequest request, const std::shared_ptr<URLSession>& session = URLSession::shared()) {
  std::promise<DataResult> promise;
  auto task = session->dataTask(std::move(request), [&](std::string body, std::optional<HTTPURLResponse> r,
                                                        std::optional<pf::Error> e) {
    // A promise accepts one value and throws on a second, so this relies on the handler being
    // called once per task.
    promise.set_value(DataResult{std::move(body), std::move(r), std::move(e)});
  });
  task->resume();
  // Taking the future after the start is fine: the promise keeps a value that was set earlier.
  auto future = promise.get_future();
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {};
  return future.get();
}

TEST(URLSessionDataTask, SendsMethodHeadersAndBodyAndCollectsTheAnswer) {
  TestHttpServer server;
  server.route("/echo", [](const TestHttpServer::Request& r) {
    TestHttpServer::Response out;
    out.status = 201;
    out.headers.emplace_back("X-Method", r.method);
    out.body = r.header("x-token").value_or("") + "|" + r.body;
    return out;
  });
  URLRequest request(server.url("/echo"), 5);
  request.httpMethod = "POST";
  request.setValue("application/json", "Content-Type");
  request.setValue("t1", "X-Token");
  request.httpBody = R"({"a":1})";
  auto result = fetch(request);
  ASSERT_FALSE(result.error) << result.error->description;
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->statusCode, 201);
  // Asked for in lower case although the server sent "X-Method", so the lookup must ignore case.
  EXPECT_EQ(result.response->value("x-method").value_or(""), "POST");
  EXPECT_EQ(result.response->expectedContentLength, static_cast<std::int64_t>(result.body.size()));
  // The route joins the token header and the body with a bar, which proves in one string that both
  // arrived.
  EXPECT_EQ(result.body, R"(t1|{"a":1})");
  auto seen = server.requests("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("content-type").value_or(""), "application/json");
  // With an Expect header the client would wait for the server's go-ahead before sending the body.
  EXPECT_FALSE(seen[0].header("expect"));
}

TEST(URLSessionDataTask, AnHttpErrorStatusIsAnAnswerNotAnError) {
  TestHttpServer server;
  // No such route exists, so the server answers 404. Callers have to look at the status, because
  // the error stays empty.
  auto result = fetch(URLRequest(server.url("/missing"), 5));
  ASSERT_FALSE(result.error);
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->statusCode, 404);
}

TEST(URLSessionDataTask, ErrorsCarryTheirUrlErrorCodes) {
  TestHttpServer server;
  TestHttpServer::FileOptions stall;
  // The server goes quiet for 10 seconds after the headers, far beyond the 0.5 second time-out
  // used below.
  stall.stallAfterHeaders = 10;
  server.serveBytes("/stall", "abc", stall);
  TestHttpServer::FileOptions cut;
  // Ends the connection after 1,000 of 100,000 bytes, so the client sees fewer bytes than
  // announced.
  cut.cutAfter = 1000;
  server.serveBytes("/cut", pattern(100000), cut);
  server.redirect("/away", "http://example.com/plain");
  // Redirects to itself, so only the redirect limit can end it.
  server.redirect("/loop", "/loop");

  struct Case {
    std::string url;
    double timeout;
    std::int64_t code;
  };
  tessaly::testing::ClosedPort refused;
  // The last row shows the order of the checks: the host name cannot be resolved, yet the error is
  // the secure-connection one, because plain http to another host is refused before any lookup.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(refused.port()) + "/", 5, pf::NSURLErrorCannotConnectToHost},
      {server.url("/stall"), 0.5, pf::NSURLErrorTimedOut},
      {server.url("/cut"), 5, pf::NSURLErrorNetworkConnectionLost},
      // Plain http leaves the machine only over TLS: refused before any connection.
      {"http://example.com/file", 5, NSURLErrorAppTransportSecurityRequiresSecureConnection},
      {server.url("/away"), 5, NSURLErrorAppTransportSecurityRequiresSecureConnection},
      {server.url("/loop"), 5, pf::NSURLErrorHTTPTooManyRedirects},
      {"ftp://127.0.0.1/file", 5, pf::NSURLErrorUnsupportedURL},
      {"not a url", 5, pf::NSURLErrorBadURL},
      // TLS spoken to a server that answers in plain text: the handshake fails.
      {"https://127.0.0.1:" + std::to_string(server.port()) + "/x", 5, pf::NSURLErrorSecureConnectionFailed},
      {"http://nonexistent.invalid/", 5, NSURLErrorAppTransportSecurityRequiresSecureConnection},
  };
  for (const auto& c : cases) {
    auto result = fetch(URLRequest(c.url, c.timeout));
    // Must be fatal, since the checks below dereference the error.
    ASSERT_TRUE(result.error) << c.url;
    EXPECT_EQ(result.error->domain, pf::NSURLErrorDomain) << c.url;
    EXPECT_EQ(result.error->code, c.code) << c.url << ": " << result.error->description;
    EXPECT_FALSE(result.error->description.empty());
  }
}

TEST(URLSessionDataTask, FollowsRedirectsOnLoopback) {
  TestHttpServer server;
  server.serveBytes("/target", "arrived");
  // The first redirect gives a bare path, to be resolved against the current URL, and the second a
  // full URL. Both forms and two different statuses are covered.
  server.redirect("/a", "/b", 301);
  server.redirect("/b", server.url("/target"), 307);
  auto result = fetch(URLRequest(server.url("/a"), 5));
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.response->statusCode, 200);
  // The response carries the address finally loaded, not the one requested.
  EXPECT_EQ(result.response->url, server.url("/target"));
  EXPECT_EQ(result.body, "arrived");
}

TEST(URLSessionRedirects, PlainHttpOnlyForARequestThatBeganOnThisMachine) {
  const std::int64_t ats = NSURLErrorAppTransportSecurityRequiresSecureConnection;
  const struct {
    const char* first;
    const char* hop;
    std::optional<std::int64_t> refusal;
  } cases[] = {
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/a", std::nullopt},  // the first hop itself
      {"http://127.0.0.1:8080/a", "http://localhost:9000/b", std::nullopt},
      {"http://[::1]:8080/a", "http://127.0.0.2/b", std::nullopt},
      {"http://127.0.0.1:8080/a", "https://mirror.example.com/b", std::nullopt},
      {"http://127.0.0.1:8080/a", "http://mirror.example.com/b", ats},
      {"https://mirror.example.com/a", "https://cdn.example.net/b", std::nullopt},
      {"https://mirror.example.com/a", "http://127.0.0.1:47311/b", ats},
      {"https://mirror.example.com/a", "http://localhost/b", ats},
      {"https://mirror.example.com/a", "http://[::1]/b", ats},
      {"https://127.0.0.1/a", "http://127.0.0.1/b", ats},  // a downgrade, even on this machine
      {"https://mirror.example.com/a", "http://cdn.example.net/b", ats},
      {"http://mirror.example.com/a", "http://mirror.example.com/a", ats},
      {"https://mirror.example.com/a", "ftp://127.0.0.1/b", pf::NSURLErrorUnsupportedURL},
  };
  for (const auto& c : cases) {
    auto first = URL::parse(c.first);
    auto hop = URL::parse(c.hop);
    ASSERT_TRUE(first && hop) << c.first << " " << c.hop;
    // The first argument is the URL the request began with, and each hop is judged against it.
    EXPECT_EQ(hopRefusal(*first, *hop), c.refusal) << c.first << " -> " << c.hop;
  }
}

TEST(URLSessionErrors, CurlResultsMapToUrlErrors) {
  // The left column holds libcurl result codes. Several of them share one URL error: 55, 56, 52
  // and 18 all count as a lost connection, and 2 has no closer match than unknown.
  const std::pair<int, std::int64_t> table[] = {
      {6, pf::NSURLErrorCannotFindHost},
      {7, pf::NSURLErrorCannotConnectToHost},
      {28, pf::NSURLErrorTimedOut},
      {56, pf::NSURLErrorNetworkConnectionLost},
      {55, pf::NSURLErrorNetworkConnectionLost},
      {52, pf::NSURLErrorNetworkConnectionLost},
      {18, pf::NSURLErrorNetworkConnectionLost},
      {35, pf::NSURLErrorSecureConnectionFailed},
      {60, pf::NSURLErrorSecureConnectionFailed},
      {42, pf::NSURLErrorCancelled},
      {47, pf::NSURLErrorHTTPTooManyRedirects},
      {1, pf::NSURLErrorUnsupportedURL},
      {3, pf::NSURLErrorBadURL},
      {2, pf::NSURLErrorUnknown},
  };
  for (auto [curl, code] : table) {
    auto e = urlErrorForCurlCode(curl, "detail");
    EXPECT_EQ(e.domain, pf::NSURLErrorDomain);
    EXPECT_EQ(e.code, code) << "curl " << curl;
    // The curl code and its text survive as the underlying error, so causes that share a URL error
    // can still be told apart.
    ASSERT_TRUE(e.underlying);
    EXPECT_EQ(e.underlying->code, curl);
    EXPECT_EQ(e.underlying->description, "detail");
  }
}

class DelegateTask : public ::testing::Test {
 protected:
  // The recorder and the queue must be declared before the session, because its initializer uses
  // both.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<pf::SerialQueue> queue = std::make_shared<pf::SerialQueue>("test.delegate");
  std::shared_ptr<URLSession> session =
      URLSession::make(URLSessionConfiguration::defaultConfiguration(), recorder, queue);
  TestHttpServer server;
};

TEST_F(DelegateTask, DeliversResponseThenDataThenCompletionOnTheDelegateQueue) {
  // 3 << 20 is 3,145,728 bytes, sent in pieces of 64 KiB, so the body arrives in many parts.
  std::string content = pattern(3 << 20);
  TestHttpServer::FileOptions options;
  options.chunkBytes = 64 * 1024;
  server.serveBytes("/file", content, options);
  URLRequest request(server.url("/file"));
  // Skips the first 1,000 bytes: the answer is a 206 with 3,144,728 bytes, and its Content-Range
  // ends at 3145727, the last index and not the size.
  request.setValue("bytes=1000-", "Range");
  session->dataTask(request)->resume();
  ASSERT_TRUE(recorder->waitComplete());
  std::thread::id queueThread;
  // Runs a block on the queue to learn its thread. This comes before the lock below: a callback
  // waiting for the mutex would block the queue, and sync would then never return.
  queue->sync([&] { queueThread = std::this_thread::get_id(); });
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"response", "data", "complete"}));
  EXPECT_FALSE(recorder->error);
  EXPECT_EQ(recorder->response->statusCode, 206);
  EXPECT_EQ(recorder->response->value("Content-Range").value_or(""),
            "bytes 1000-" + std::to_string(content.size() - 1) + "/" + std::to_string(content.size()));
  EXPECT_EQ(recorder->response->expectedContentLength, static_cast<std::int64_t>(content.size() - 1000));
  EXPECT_EQ(recorder->body, content.substr(1000));
  // Equality with a one-element set shows both that one thread was used and that it was the
  // queue's.
  EXPECT_EQ(recorder->threads, std::set<std::thread::id>{queueThread});
  EXPECT_EQ(server.requests("/file").at(0).header("range").value_or(""), "bytes=1000-");
}

TEST_F(DelegateTask, ADelegateThatFollowsNoRedirectGetsTheRedirectsOwnAnswer) {
  // A second server as the target, so its request count shows whether the redirect was really
  // followed.
  TestHttpServer elsewhere;
  elsewhere.serveBytes("/target", "arrived");
  server.redirect("/moved", elsewhere.url("/target"), 307);
  recorder->followRedirects = false;
  URLRequest post(server.url("/moved"));
  post.httpMethod = "POST";
  post.httpBody = "report";
  session->dataTask(post)->resume();
  ASSERT_TRUE(recorder->waitComplete());
  {
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"response", "data", "complete"}));
    EXPECT_FALSE(recorder->error);
    EXPECT_EQ(recorder->response->statusCode, 307);
    EXPECT_EQ(recorder->response->value("Location"), elsewhere.url("/target"));
    // The body belongs to the redirect answer itself, which is delivered like any other response.
    EXPECT_EQ(recorder->body, "moved");
    EXPECT_EQ(recorder->redirects, std::vector<int>{307});
  }
  // Tasks with a completion handler ask the session's delegate too.
  auto refused = fetch(post, session);
  ASSERT_TRUE(refused.response);
  EXPECT_EQ(refused.response->statusCode, 307);
  EXPECT_EQ(refused.body, "moved");
  // Two refused posts so far, and neither has reached the target.
  EXPECT_EQ(elsewhere.requestCount("/target"), 0u);

  {
    // The lock must be released before the next fetch, because the redirect callback needs the
    // same mutex and would otherwise block.
    std::lock_guard lock(recorder->mutex);
    recorder->followRedirects = true;
  }
  auto followed = fetch(URLRequest(server.url("/moved")), session);
  ASSERT_TRUE(followed.response);
  EXPECT_EQ(followed.response->statusCode, 200);
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(elsewhere.requestCount("/target"), 1u);
  std::lock_guard lock(recorder->mutex);
  // One entry for each task: the delegate post, the fetched post and the followed request.
  EXPECT_EQ(recorder->redirects, (std::vector<int>{307, 307, 307}));
}

TEST_F(DelegateTask, AnsweringCancelToTheResponseDeliversNoDataAndCompletesCancelled) {
  server.serveBytes("/file", pattern(100000));
  recorder->disposition = ResponseDisposition::cancel;
  session->dataTask(URLRequest(server.url("/file")))->resume();
  ASSERT_TRUE(recorder->waitComplete());
  std::lock_guard lock(recorder->mutex);
  // No "data" entry, although the server had 100,000 bytes to send.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"response", "complete"}));
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->code, pf::NSURLErrorCancelled);
}

TEST_F(DelegateTask, CancelMidTransferStopsItAndCompletesCancelled) {
  TestHttpServer::FileOptions slow;
  slow.chunkBytes = 1000;
  // 1,000 chunks with 0.02 seconds each take about 20 seconds in full, so completing within the 10
  // seconds allowed below means the transfer was cut short.
  slow.delayPerChunk = 0.02;
  server.serveBytes("/slow", pattern(1'000'000), slow);
  recorder->cancelOnFirstData = true;
  session->dataTask(URLRequest(server.url("/slow")))->resume();
  ASSERT_TRUE(recorder->waitComplete(10));
  std::lock_guard lock(recorder->mutex);
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->code, pf::NSURLErrorCancelled);
  EXPECT_LT(recorder->body.size(), 1'000'000u);
  EXPECT_FALSE(recorder->dataAfterCompletion);
}

TEST_F(DelegateTask, InvalidateAndCancelEndsRunningTasksAndReleasesTheDelegate) {
  TestHttpServer::FileOptions stall;
  // Much longer than the 5 second waits below, so the task can only end in time through the
  // invalidation.
  stall.stallAfterHeaders = 30;
  server.serveBytes("/stall", "abc", stall);
  auto task = session->dataTask(URLRequest(server.url("/stall")));
  task->resume();
  // Gives the task time to get under way, so that a running transfer is what gets cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::weak_ptr<Recorder> weak = recorder;
  // Keeps the recorder alive for the waits while the fixture's own reference is dropped. Once this
  // one goes too, only the session can still hold it, and the weak pointer shows when it lets go.
  auto rec = recorder;
  recorder.reset();
  session->invalidateAndCancel();
  ASSERT_TRUE(rec->waitComplete(5));
  ASSERT_TRUE(rec->waitInvalid(5));
  EXPECT_EQ(rec->error->code, pf::NSURLErrorCancelled);
  EXPECT_EQ(task->state(), URLSessionTask::State::completed);
  rec.reset();
  // The session let go of its delegate (on a helper thread).
  for (int i = 0; i < 100 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
  // A task made afterwards never transfers: it completes at once, cancelled.
  std::promise<std::optional<pf::Error>> late;
  session
      ->dataTask(URLRequest(server.url("/stall"), 1), [&](std::string, std::optional<HTTPURLResponse>,
                                                          std::optional<pf::Error> e) { late.set_value(e); })
      ->resume();
  auto lateError = late.get_future().get();
  ASSERT_TRUE(lateError);
  EXPECT_EQ(lateError->code, pf::NSURLErrorCancelled);
}

TEST_F(DelegateTask, IdleTimeOutEndsAStalledStreamButNotASlowOne) {
  TestHttpServer::FileOptions stall;
  // The server is silent for 10 seconds against an idle limit of 1.
  stall.stallAfterHeaders = 10;
  server.serveBytes("/stall", pattern(1000), stall);
  URLRequest request(server.url("/stall"), 1);
  session->dataTask(request)->resume();
  ASSERT_TRUE(recorder->waitComplete(15));
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->code, pf::NSURLErrorTimedOut);

  // Slower in total than the time-out, never idle for as long: it completes.
  auto second = std::make_shared<Recorder>();
  auto session2 = URLSession::make(URLSessionConfiguration::defaultConfiguration(), second);
  TestHttpServer::FileOptions slow;
  slow.chunkBytes = 100;
  // 2,500 bytes in chunks of 100 make 25 chunks, about 2.5 seconds in total. That is beyond the 1
  // second limit, but each pause is only 0.1 seconds, so the idle timer keeps starting afresh.
  slow.delayPerChunk = 0.1;
  server.serveBytes("/slow", pattern(2500), slow);
  session2->dataTask(URLRequest(server.url("/slow"), 1))->resume();
  ASSERT_TRUE(second->waitComplete(20));
  // The streamed message is evaluated only when the check fails, so the error is dereferenced only
  // when there is one.
  EXPECT_FALSE(second->error) << second->error->description;
  EXPECT_EQ(second->body, pattern(2500));
  // Lets the session finish and release its delegate, which it holds until it is invalidated.
  session2->finishTasksAndInvalidate();
}

}  // namespace
