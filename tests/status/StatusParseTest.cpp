// The request parser, the completeness rule, the origin rule and the framing, called directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/StatusServer.h"

namespace tessaly {
namespace {

// Calls the server's parser, completeness rule, origin rule and answer framing directly, so no
// socket is opened and no server is started. Most tests walk a table whose rows pair an input with
// its expected result, using checks that do not stop the loop, so one bad row does not hide the
// rows after it. The last two tests build a server around a small handler and compare the text
// that respond() returns. In ParseCase the expected request lists method, path, origin and body,
// in that order.
struct ParseCase {
  const char* name;
  std::string bytes;
  StatusRequest expected;
};

TEST(StatusParse, RequestLinesHeadersAndBodies) {
  // The three UTF-8 bytes of U+FFFD, the replacement character. An invalid byte in the path or
  // origin turns into these, but the body keeps its raw bytes, so "\xFF" stays as it is there.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<ParseCase> cases = {
      {"empty request", "", {"GET", "/status", "", ""}},
      {"query cut off", "GET /status?x=1 HTTP/1.1\r\n\r\n", {"GET", "/status", "", ""}},
      {"root", "GET / HTTP/1.1\r\n\r\n", {"GET", "/", "", ""}},
      {"case kept", "get /status HTTP/1.1\r\n\r\n", {"get", "/status", "", ""}},
      {"one word", "GET\r\n\r\n", {"GET", "/status", "", ""}},
      {"only spaces", "     \r\n\r\n", {"GET", "/status", "", ""}},
      {"garbage", "\x01\x02garbage", {"GET", "/status", "", ""}},
      {"query only", "GET ?x=1 HTTP/1.1", {"GET", "x=1", "", ""}},
      {"bare question mark", "GET ?? HTTP/1.1", {"GET", "/status", "", ""}},
      {"runs of spaces", "  POST    /model   HTTP/1.1\r\n\r\n", {"POST", "/model", "", ""}},
      {"no blank line: all head",
       "GET /models HTTP/1.1\r\nOrigin: chrome-extension://a",
       {"GET", "/models", "chrome-extension://a", ""}},
      {"origin trimmed, name any case",
       "GET / HTTP/1.1\r\n\tORIGIN \t:  \tchrome-extension://abc \t\r\n\r\n",
       {"GET", "/", "chrome-extension://abc", ""}},
      {"last origin counts", "GET / HTTP/1.1\r\nOrigin: a\r\nOrigin: b\r\n\r\n", {"GET", "/", "b", ""}},
      {"empty value passed over", "GET / HTTP/1.1\r\nOrigin: a\r\nOrigin:\r\n\r\n", {"GET", "/", "a", ""}},
      {"value of spaces counts", "GET / HTTP/1.1\r\nOrigin: a\r\nOrigin:  \r\n\r\n", {"GET", "/", "", ""}},
      {"leading colons passed over", "GET / HTTP/1.1\r\n::Origin: x:y\r\n\r\n", {"GET", "/", "x:y", ""}},
      {"other headers ignored", "GET / HTTP/1.1\r\nHost: h\r\nOrigins: z\r\n\r\n", {"GET", "/", "", ""}},
      {"request line is not a header", "Origin: x\r\n\r\n", {"Origin:", "x", "", ""}},
      {"lone LF stays in the value", "GET / HTTP/1.1\r\nOrigin: a\nb\r\n\r\n", {"GET", "/", "a\nb", ""}},
      {"body after the first blank line",
       "POST /model HTTP/1.1\r\nContent-Length: 99\r\n\r\n{\"id\":\"a\"}\r\n\r\nmore",
       {"POST", "/model", "", "{\"id\":\"a\"}\r\n\r\nmore"}},
      {"invalid UTF-8 replaced",
       "GET /\xFF HTTP/1.1\r\nOrigin: \xC3\r\n\r\n\xFF",
       {"GET", "/" + fffd, fffd, "\xFF"}},
  };
  for (const auto& c : cases) {
    StatusRequest got = StatusServer::parse(c.bytes);
    EXPECT_EQ(got.method, c.expected.method) << c.name;
    EXPECT_EQ(got.path, c.expected.path) << c.name;
    EXPECT_EQ(got.origin, c.expected.origin) << c.name;
    EXPECT_EQ(got.body, c.expected.body) << c.name;
  }
}

// A request is whole once its head has ended and as many body bytes as Content-Length names have
// arrived: {"id":"a"} is exactly 10 bytes, so that row is complete. A length that is negative or
// not a number counts as none, but one too large for an integer still means waiting.
TEST(StatusParse, CompletenessFollowsTheAnnouncedLength) {
  // Exactly the limit in bytes and without a blank line, so only the limit can make it complete.
  // Appended to a head announcing 100000 bytes, it passes the limit while the body is still short.
  const std::string big(StatusServer::receiveLimit, 'x');
  const struct {
    const char* name;
    std::string bytes;
    bool complete;
  } cases[] = {
      {"nothing yet", "", false},
      {"head not ended", "GET /status HTTP/1.1\r\nHost: h\r\n", false},
      {"head ended, no length", "GET /status HTTP/1.1\r\n\r\n", true},
      {"bare LF head", "GET / HTTP/1.0\n\n", true},
      {"body still missing", "POST /model HTTP/1.1\r\nContent-Length: 10\r\n\r\n", false},
      {"body partly there", "POST /model HTTP/1.1\r\ncontent-length:10\r\n\r\n{\"id\":", false},
      {"body whole", "POST /model HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"id\":\"a\"}", true},
      {"unreadable length ignored", "POST /model HTTP/1.1\r\nContent-Length: ten\r\n\r\n", true},
      {"negative length ignored", "POST /model HTTP/1.1\r\nContent-Length: -5\r\n\r\n", true},
      {"huge length waits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nab", false},
      {"limit reached without head end", big, true},
      {"limit reached inside a body", "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + big, true},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusServer::isComplete(c.bytes), c.complete) << c.name;
}

// An origin passes with one of the two extension prefixes and at least one character after it.
// Spaces, control characters, 0x7F and non-ASCII bytes after the prefix rule it out.
TEST(StatusParse, AllowedOrigins) {
  const struct {
    // A std::string rather than a char pointer, so that the row with a NUL keeps all 22 bytes: 19
    // of prefix, then "a", NUL and "b".
    std::string origin;
    bool allowed;
  } cases[] = {
      {"chrome-extension://abcdefghijklmnop", true},
      {"safari-web-extension://E9A0C3D4-1234-4F00-9ABC-0123456789AB", true},
      {"chrome-extension://a:8080", true},
      {"Chrome-Extension://abc", false},  // prefixes are case-sensitive
      {"https://example.com", false},
      {"moz-extension://abc", false},
      {"chrome-extension://", false},
      {"", false},
      {"chrome-extension://a\rSet-Cookie: x=1", false},
      {"chrome-extension://a\nX: y", false},
      {std::string("chrome-extension://a\0b", 22), false},
      {"chrome-extension://a b", false},
      {"chrome-extension://a\x7F", false},
      {"chrome-extension://\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusServer::isAllowedOrigin(c.origin), c.allowed) << c.origin;
}

// Whole answers are compared, so a change in the order, spelling or number of header lines fails
// here. The handler's body is 17 bytes long, which is the Content-Length expected in the first
// answer.
TEST(StatusParse, AnswersAreFramedExactly) {
  int calls = 0;
  StatusServer server([&](const StatusRequest& request) {
    ++calls;
    return StatusResponse{200, "{\"state\":\"ready\"}"};
  });
  // A plain GET is open to any origin, so even one that is not an allowed extension gets "*".
  EXPECT_EQ(server.respond({"GET", "/status", "https://example.com", ""}),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Cache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Content-Length: 17\r\n"
            "Connection: close\r\n"
            "\r\n"
            "{\"state\":\"ready\"}");
  EXPECT_EQ(server.respond({"OPTIONS", "/model", "chrome-extension://abc", ""}),
            "HTTP/1.1 204 No Content\r\n"
            "Content-Type: application/json\r\n"
            "Cache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: chrome-extension://abc\r\n"
            "Access-Control-Allow-Methods: GET, POST\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "\r\n");
  // A refused preflight carries none of the Access-Control lines, but is otherwise framed like the
  // others.
  EXPECT_EQ(server.respond({"OPTIONS", "/model", "https://example.com", ""}),
            "HTTP/1.1 403 Forbidden\r\n"
            "Content-Type: application/json\r\n"
            "Cache-Control: no-store\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_EQ(calls, 1);  // preflights never reach the handler
}

// GET in capitals gets "*" whatever the origin or status. Other methods, "get" included, get their
// origin echoed if it is allowed and no such line otherwise. A status without a phrase of its own,
// such as 418, is sent with "OK".
TEST(StatusParse, CrossOriginLinesAndReasonPhrases) {
  // Captured by reference, so one server can answer each row with a different status.
  int status = 200;
  StatusServer server([&](const StatusRequest&) { return StatusResponse{status, "{}"}; });
  const struct {
    std::string method;
    std::string origin;
    int status;
    std::string statusLine;
    std::string originLine;  // empty: none
  } cases[] = {
      {"GET", "", 404, "HTTP/1.1 404 Not Found", "Access-Control-Allow-Origin: *"},
      {"GET", "chrome-extension://abc", 200, "HTTP/1.1 200 OK", "Access-Control-Allow-Origin: *"},
      {"get", "", 404, "HTTP/1.1 404 Not Found", ""},
      {"get", "chrome-extension://abc", 404, "HTTP/1.1 404 Not Found",
       "Access-Control-Allow-Origin: chrome-extension://abc"},
      {"POST", "safari-web-extension://x", 400, "HTTP/1.1 400 Bad Request",
       "Access-Control-Allow-Origin: safari-web-extension://x"},
      {"POST", "https://example.com", 403, "HTTP/1.1 403 Forbidden", ""},
      {"POST", "chrome-extension://a\rX: y", 403, "HTTP/1.1 403 Forbidden", ""},
      {"POST", "chrome-extension://abc", 507, "HTTP/1.1 507 Insufficient Storage",
       "Access-Control-Allow-Origin: chrome-extension://abc"},
      {"DELETE", "", 418, "HTTP/1.1 418 OK", ""},
      {"GET", "", 204, "HTTP/1.1 204 No Content", "Access-Control-Allow-Origin: *"},
  };
  for (const auto& c : cases) {
    // Must be set before respond(), since the handler reads it during that call.
    status = c.status;
    std::string answer = server.respond({c.method, "/x", c.origin, ""});
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine) << c.method << " " << c.origin;
    // Searching for the bare header name means that a row expecting none fails on any value.
    std::size_t origin = answer.find("Access-Control-Allow-Origin");
    if (c.originLine.empty()) {
      EXPECT_EQ(origin, std::string::npos) << c.method << " " << c.origin;
    } else {
      // The line breaks on both sides make this match a complete header line, so extra text after
      // the origin would not pass.
      EXPECT_NE(answer.find("\r\n" + c.originLine + "\r\n"), std::string::npos)
          << c.method << " " << c.origin;
    }
  }
}

}  // namespace
}  // namespace tessaly
