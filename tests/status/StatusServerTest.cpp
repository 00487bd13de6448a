// The status server over real loopback sockets, with a recording handler.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "StatusClient.h"
#include "core/StatusServer.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace {

using testing::ClientScript;
using testing::exchange;
using testing::parseAnswer;
namespace pf = platform::foundation;

// The status port comes from the environment for the length of a test.
class PortSetting {
 public:
  // The old value is copied into a string before setenv, because the pointer from getenv may not
  // survive the change.
  explicit PortSetting(const std::string& value) {
    if (const char* old = getenv(kName)) saved_ = old;
    setenv(kName, value.c_str(), 1);
  }
  // Puts back what the constructor found, and removes the variable if it was not set before.
  // Nested settings therefore have to end in reverse order, as scopes do.
  ~PortSetting() {
    if (saved_)
      setenv(kName, saved_->c_str(), 1);
    else
      unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "TESSALY_STATUS_SERVER_PORT";
  std::optional<std::string> saved_;
};

// Each test gets a fresh server on the test thread's main loop, while clients run on threads of
// their own. The server makes progress only while that loop spins, which exchange() and await()
// take care of; blocking on a client's future directly would stall both sides.
class StatusServerTest : public ::testing::Test {
 protected:
  // The log sink goes in before the server starts, so messages from start() are caught as well.
  void SetUp() override {
    pf::setSystemLogSink([this](const std::string& line) { logLines.push_back(line); });
    // Records each request before choosing the answer, so tests can check both what was parsed and
    // how often the handler ran. POST /model returns the body it was given, which lets a test
    // compare what the server read with what was sent.
    server = std::make_shared<StatusServer>([this](const StatusRequest& request) {
      requests.push_back(request);
      if (request.method == "GET" && (request.path == "/status" || request.path == "/"))
        return StatusResponse{200, "{\"model\":\"Base\",\"state\":\"ready\"}"};
      if (request.method == "POST" && request.path == "/model") return StatusResponse{200, request.body};
      return StatusResponse{404, "{}"};
    });
    server->start();
    // A fatal check, because the port is dereferenced next and the test body makes no sense
    // without a listening server.
    ASSERT_TRUE(server->isListening());
    port = *server->port();
  }
  // The sink captures the fixture, so it has to be removed before the fixture is destroyed.
  void TearDown() override { pf::setSystemLogSink(nullptr); }

  ClientScript script(std::vector<std::string> pieces, bool shutWrite = false) {
    ClientScript s;
    s.port = port;
    s.pieces = std::move(pieces);
    s.shutWrite = shutWrite;
    return s;
  }
  // Sends the request in one piece and returns the parsed answer. A method that returns a value
  // cannot use the fatal ASSERT macros, so a failure is recorded and an empty Answer with status 0
  // comes back.
  testing::Answer ask(const std::string& request) {
    auto result = exchange(script({request}));
    EXPECT_TRUE(result.closedByPeer) << request;
    auto answer = parseAnswer(result.received);
    EXPECT_TRUE(answer.has_value()) << result.received;
    return answer.value_or(testing::Answer{});
  }

  // Port 0 lets the system pick a free port, which SetUp then reads back. As a member initializer
  // it takes effect before SetUp runs, and so before the server starts.
  PortSetting portSetting{"0"};
  std::vector<std::string> logLines;
  std::vector<StatusRequest> requests;
  // Declared after the vectors its handler writes to, so the fixture lets go of the server before
  // they are destroyed.
  std::shared_ptr<StatusServer> server;
  std::uint16_t port = 0;
};

// Method names are case-sensitive: "get /status" misses the handler's GET route, gets 404, and
// also loses the "*" that a real GET receives even on an unknown path.
TEST_F(StatusServerTest, RoutesAndMethods) {
  const struct {
    std::string request;
    int status;
    std::string body;
    bool anyOrigin;
  } cases[] = {
      {"GET /status HTTP/1.1\r\nHost: x\r\n\r\n", 200, "{\"model\":\"Base\",\"state\":\"ready\"}", true},
      {"GET /status?x=1 HTTP/1.1\r\n\r\n", 200, "{\"model\":\"Base\",\"state\":\"ready\"}", true},
      {"GET / HTTP/1.1\r\n\r\n", 200, "{\"model\":\"Base\",\"state\":\"ready\"}", true},
      {"GET /nowhere HTTP/1.1\r\n\r\n", 404, "{}", true},
      {"get /status HTTP/1.1\r\n\r\n", 404, "{}", false},
      {"PUT /status HTTP/1.1\r\n\r\n", 404, "{}", false},
  };
  for (const auto& c : cases) {
    auto answer = ask(c.request);
    EXPECT_EQ(answer.status, c.status) << c.request;
    EXPECT_EQ(answer.body, c.body) << c.request;
    EXPECT_EQ(answer.hasHeader("Access-Control-Allow-Origin: *"), c.anyOrigin) << c.request;
    EXPECT_EQ(answer.header("Content-Length"), pf::formatInt(static_cast<std::int64_t>(c.body.size())));
    EXPECT_TRUE(answer.hasHeader("Connection: close"));
    EXPECT_TRUE(answer.hasHeader("Cache-Control: no-store"));
    EXPECT_TRUE(answer.hasHeader("Content-Type: application/json"));
  }
  // One recorded request per row, none missing or repeated. The check is fatal because the next
  // lines index into the vector.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[1].path, "/status");
  EXPECT_EQ(requests[4].method, "get");
}

TEST_F(StatusServerTest, PreflightAndOrigins) {
  auto allowed = ask("OPTIONS /model HTTP/1.1\r\nOrigin: chrome-extension://abc\r\n\r\n");
  EXPECT_EQ(allowed.status, 204);
  // Comparing the whole list also checks the order and rules out extra headers.
  EXPECT_EQ(allowed.headers, (std::vector<std::string>{
                                 "Content-Type: application/json",
                                 "Cache-Control: no-store",
                                 "Access-Control-Allow-Origin: chrome-extension://abc",
                                 "Access-Control-Allow-Methods: GET, POST",
                                 "Access-Control-Allow-Headers: Content-Type",
                                 "Content-Length: 0",
                                 "Connection: close",
                             }));
  auto refused = ask("OPTIONS /model HTTP/1.1\r\nOrigin: https://example.com\r\n\r\n");
  EXPECT_EQ(refused.status, 403);
  EXPECT_FALSE(refused.header("Access-Control-Allow-Origin"));
  EXPECT_TRUE(requests.empty());  // preflights never reach the handler

  // Without a Content-Length the request counts as complete when its head ends, so the body
  // travels in the same piece as the head.
  auto echoed = ask("POST /model HTTP/1.1\r\nOrigin: safari-web-extension://E9A0\r\n\r\n{}");
  EXPECT_EQ(echoed.header("Access-Control-Allow-Origin"), "safari-web-extension://E9A0");
  auto models = ask("GET /models HTTP/1.1\r\nOrigin: https://example.com\r\n\r\n");
  EXPECT_EQ(models.header("Access-Control-Allow-Origin"), "*");
  auto none = ask("POST /model HTTP/1.1\r\n\r\n{}");
  EXPECT_FALSE(none.header("Access-Control-Allow-Origin"));
}

// An origin with a line break inside counts as not allowed and is never echoed, so it cannot
// add header lines of its own.
TEST_F(StatusServerTest, OriginWithLineBreakIsNeverEchoed) {
  // A lone LF does not end a header line in the parser, so it stays inside the origin value and
  // the origin rule has to reject it. CR gets the same check here over a real connection.
  for (std::string origin :
       {"chrome-extension://a\rSet-Cookie: x=1", "chrome-extension://a\nSet-Cookie: x=1"}) {
    auto preflight = ask("OPTIONS /model HTTP/1.1\r\nOrigin: " + origin + "\r\n\r\n");
    EXPECT_EQ(preflight.status, 403);
    auto post = ask("POST /model HTTP/1.1\r\nOrigin: " + origin + "\r\n\r\n{}");
    EXPECT_FALSE(post.header("Access-Control-Allow-Origin"));
    for (const auto& header : post.headers) {
      EXPECT_EQ(header.find("Set-Cookie"), std::string::npos);
      EXPECT_EQ(header.find_first_of("\r\n"), std::string::npos);
    }
  }
}

TEST_F(StatusServerTest, MalformedOrEmptyRequestsAreServedAsStatus) {
  // The first two inputs have no blank line and so never count as complete. The client therefore
  // shuts its sending side, and the end of the stream ends the request. The explicit length of 5
  // keeps the trailing NUL byte.
  for (std::string request :
       {std::string(), std::string("\x16\x03\x01\x02\x00", 5), std::string("HELLO\r\n\r\n")}) {
    // Cleared in each round so that the count below covers just this input.
    requests.clear();
    auto result = exchange(script({request}, true));
    auto answer = parseAnswer(result.received);
    ASSERT_TRUE(answer) << result.received;
    EXPECT_EQ(answer->status, 200);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/status");
  }
}

// The answer reaches the peer in full even though it sent more than the server reads: the
// unread rest must not turn the close into a reset.
TEST_F(StatusServerTest, OversizedRequestIsAnsweredInFull) {
  std::string head = "POST /model HTTP/1.1\r\nOrigin: chrome-extension://a\r\nContent-Length: 60000\r\n\r\n";
  std::string request = head + std::string(60000, 'b');
  auto s = script({request});
  // With a tiny receive buffer and 300 ms before the first read, an answer of about 16 KB cannot
  // be handed over at once. The server must keep the connection alive until the rest has gone out.
  s.receiveBuffer = 2048;
  s.readDelay = std::chrono::milliseconds(300);
  auto result = exchange(s);
  EXPECT_TRUE(result.closedByPeer);
  // A reset would show up here as ECONNRESET, possibly with part of the answer lost.
  EXPECT_EQ(result.readError, 0);
  auto answer = parseAnswer(result.received);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(requests.size(), 1u);
  // The limit covers head and body together. The head is 77 bytes, so with a limit of 16384 the
  // handler sees 16307 of the 60000 body bytes.
  EXPECT_EQ(requests[0].body.size(), StatusServer::receiveLimit - head.size());
  EXPECT_EQ(answer->body.size(), requests[0].body.size());
  // Compared as a boolean so that a failure does not print two very long strings.
  EXPECT_TRUE(answer->body == requests[0].body);
  EXPECT_EQ(answer->header("Content-Length"), pf::formatInt(static_cast<std::int64_t>(answer->body.size())));

  // A head that never ends is answered from its first 16384 bytes.
  auto endless = exchange(script({"GET /models HTTP/1.1\r\nX: " + std::string(50000, 'x')}));
  auto endlessAnswer = parseAnswer(endless.received);
  ASSERT_TRUE(endlessAnswer);
  EXPECT_EQ(endlessAnswer->status, 404);
  EXPECT_EQ(requests.back().path, "/models");
}

// The 13-byte body arrives as 5 and then 8 bytes, each after a pause, so the server has to go on
// waiting after the blank line. Answering too early would hand the handler a short body.
TEST_F(StatusServerTest, SplitPostIsReadToItsAnnouncedLength) {
  std::string body = "{\"id\":\"qwen\"}";
  auto s = script({"POST /model HTTP/1.1\r\nOrigin: chrome-extension://a\r\nContent-Length: " +
                       pf::formatInt(static_cast<std::int64_t>(body.size())) + "\r\n\r\n",
                   body.substr(0, 5), body.substr(5)});
  s.pause = std::chrono::milliseconds(150);
  auto result = exchange(s);
  auto answer = parseAnswer(result.received);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, body);

  // The head itself may be split too.
  auto headSplit = script({"GET /mod", "els HTTP/1.1\r\n", "\r\n"});
  headSplit.pause = std::chrono::milliseconds(100);
  auto second = parseAnswer(exchange(headSplit).received);
  ASSERT_TRUE(second);
  EXPECT_EQ(requests.back().path, "/models");
}

TEST_F(StatusServerTest, IPv6Loopback) {
  auto s = script({"GET /status HTTP/1.1\r\n\r\n"});
  s.host = "::1";
  auto result = exchange(s);
  // Only errors that mean the machine lacks IPv6 skip the test. A refused connection still fails
  // it, since that would mean nobody is listening on ::1.
  if (!result.connected && (result.connectError == EADDRNOTAVAIL || result.connectError == EAFNOSUPPORT ||
                            result.connectError == ENETUNREACH))
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  ASSERT_TRUE(result.connected) << result.connectError;
  auto answer = parseAnswer(result.received);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(StatusServerTest, ManyConnectionsOneAfterAnother) {
  // All 40 clients are started before the loop spins, so their connections can pile up. Awaiting
  // one client may serve others too; their results wait in the futures.
  std::vector<std::future<testing::ClientResult>> clients;
  for (int i = 0; i < 40; ++i)
    clients.push_back(testing::startClient(script({"GET /status HTTP/1.1\r\n\r\n"})));
  for (auto& client : clients) {
    auto answer = parseAnswer(testing::await(client).received);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_EQ(requests.size(), 40u);
}

TEST_F(StatusServerTest, TakenPortIsLoggedAndLeftAlone) {
  // Hides the fixture's "0" with the port already in use, and restores it when the test ends.
  PortSetting same(pf::formatInt(port));
  auto second = std::make_shared<StatusServer>([](const StatusRequest&) {
    return StatusResponse{200, "{}"};
  });
  second->start();
  EXPECT_FALSE(second->isListening());
  // Exactly one line: the second server reports its failure once, and the first has logged
  // nothing.
  ASSERT_EQ(logLines.size(), 1u);
  // rfind with position 0 tests for a prefix. The reason after it is left out of the comparison.
  EXPECT_EQ(logLines[0].rfind("Status port " + pf::formatInt(port) + " failed: ", 0), 0u) << logLines[0];
  // The first server still answers.
  EXPECT_EQ(ask("GET /status HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(StatusServerTest, UnusablePortIsLogged) {
  // Above 65535, the highest port number, so this value cannot be used at all. The message differs
  // from the one for a port that is taken.
  PortSetting bad("70000");
  auto other = std::make_shared<StatusServer>([](const StatusRequest&) { return StatusResponse{200, "{}"}; });
  other->start();
  EXPECT_FALSE(other->isListening());
  EXPECT_EQ(logLines, std::vector<std::string>{"Couldn't open the status port 70000"});
}

// A server that goes away answers nothing more: a connection it had accepted is closed.
TEST_F(StatusServerTest, ServerGoneClosesWithoutAnswer) {
  // The empty first piece makes the client connect, send nothing and pause 200 ms before the real
  // request.
  auto s = script({"", "GET /status HTTP/1.1\r\n\r\n"});
  s.pause = std::chrono::milliseconds(200);
  auto client = testing::startClient(s);
  pf::MainLoop::runUntil([] { return false; }, 0.1);  // accepted, waiting for the request
  // This happens after about 100 ms, between the connection and the request, so the server goes
  // while the connection is open and idle.
  server.reset();
  auto result = testing::await(client);
  EXPECT_TRUE(result.connected);
  EXPECT_EQ(result.received, "");
  EXPECT_TRUE(requests.empty());
}

// Deadlines run on the injectable clock, so these tests move time by hand while the sockets
// stay real.
class StatusServerDeadlineTest : public StatusServerTest {
 protected:
  void SetUp() override {
    // The virtual clock has to be in place before the server starts, so that its deadlines are set
    // on it.
    clock = std::make_unique<pf::ScopedVirtualClock>();
    StatusServerTest::SetUp();
  }
  // The server goes before the clock that its deadlines run on. Left to the destructors the order
  // would be the reverse, because the clock belongs to the derived class.
  void TearDown() override {
    StatusServerTest::TearDown();
    server.reset();
    clock.reset();
  }
  // The condition is never true, so the loop runs for the full 0.15 seconds and handles socket
  // events while the virtual clock stands still.
  static void settle() {
    pf::MainLoop::runUntil([] { return false; }, 0.15);
  }
  std::unique_ptr<pf::ScopedVirtualClock> clock;
};

// The clock moves in two steps, to half a second before the deadline and then half a second past
// it. The connection must survive the first and close after the second, without an answer because
// nothing was sent.
TEST_F(StatusServerDeadlineTest, SilentConnectionIsClosedAfterTheDeadline) {
  auto s = script({});
  // The client waits in real time, so its own limit is raised to keep it from giving up first.
  s.readTimeout = std::chrono::milliseconds(8000);
  auto client = testing::startClient(s);
  settle();
  (*clock)->advance(StatusServer::requestDeadline - 0.5);
  settle();
  EXPECT_NE(client.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // still open
  (*clock)->advance(1.0);
  auto result = testing::await(client);
  EXPECT_TRUE(result.closedByPeer);
  EXPECT_EQ(result.received, "");
  EXPECT_TRUE(requests.empty());
}

// Unlike a silent connection, one that has sent something is answered at the deadline. The
// unfinished head is parsed as it stands, so even the Origin line without a line end counts.
TEST_F(StatusServerDeadlineTest, SlowRequestIsAnsweredFromWhatArrived) {
  auto s = script({"GET /models HTTP/1.1\r\nOrigin: x"});
  s.readTimeout = std::chrono::milliseconds(8000);
  auto client = testing::startClient(s);
  settle();
  EXPECT_TRUE(requests.empty());
  (*clock)->advance(StatusServer::requestDeadline);
  auto result = testing::await(client);
  auto answer = parseAnswer(result.received);
  ASSERT_TRUE(answer) << result.received;
  EXPECT_EQ(answer->status, 404);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/models");
  EXPECT_EQ(requests[0].origin, "x");
}

// stop() frees the port and ends what is being served at once, deadlines included, so a server
// that is done leaves nothing behind in the run loop.
TEST_F(StatusServerDeadlineTest, StopEndsConnectionsAndLeavesNothingBehind) {
  auto s = script({"GET /status HTTP/1.1\r\n"});  // a head that has not ended
  s.readTimeout = std::chrono::milliseconds(8000);
  auto client = testing::startClient(s);
  settle();
  EXPECT_GT((*clock)->pendingCount(), 0u);  // its deadline
  server->stop();
  EXPECT_FALSE(server->isListening());
  auto result = testing::await(client);
  EXPECT_TRUE(result.closedByPeer);
  EXPECT_EQ(result.received, "");
  EXPECT_TRUE(requests.empty());
  // Gives the loop a chance to run whatever is still queued before the pending deadlines are
  // counted.
  settle();
  EXPECT_EQ((*clock)->pendingCount(), 0u);

  auto after = exchange(script({"GET /status HTTP/1.1\r\n\r\n"}));
  EXPECT_FALSE(after.connected);
  // A refused connection shows that the listening socket is really closed, and not just ignored.
  EXPECT_EQ(after.connectError, ECONNREFUSED);
}

}  // namespace
}  // namespace tessaly
