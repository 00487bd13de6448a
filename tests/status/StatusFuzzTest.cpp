// Random requests through the parser, the completeness rule and the framing: nothing may crash,
// and no answer may carry a header line the server did not write.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/StatusServer.h"

namespace tessaly {
namespace {

// Pieces that steer random input towards the parser's interesting corners.
const std::vector<std::string> kTokens = {
    "GET",
    "POST",
    "OPTIONS",
    "get",
    " ",
    "  ",
    "\t",
    "/",
    "/status",
    "/model",
    "?",
    "??",
    "x=1",
    "\r\n",
    "\r",
    "\n",
    ":",
    "::",
    "Origin",
    "origin: ",
    "ORIGIN:",
    "chrome-extension://",
    "safari-web-extension://",
    "abc",
    "\r\n\r\n",
    "\n\n",
    "Content-Length: ",
    "0",
    "13",
    "-1",
    "99999999999999999999999",
    "{\"id\":\"qwen\"}",
    "\xFF",
    "\xC3",
    "\xED\xA0\x80",
    "\xF0\x9F\x98\x80",
    std::string("\0", 1),
    "HTTP/1.1",
};

std::string randomRequest(std::mt19937& random) {
  std::string out;
  int parts = std::uniform_int_distribution<int>(0, 40)(random);
  for (int i = 0; i < parts; ++i) {
    if (std::uniform_int_distribution<int>(0, 3)(random) == 0) {
      int bytes = std::uniform_int_distribution<int>(1, 8)(random);
      for (int b = 0; b < bytes; ++b)
        out += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    } else {
      out += kTokens[std::uniform_int_distribution<std::size_t>(0, kTokens.size() - 1)(random)];
    }
  }
  if (std::uniform_int_distribution<int>(0, 50)(random) == 0) out += std::string(20000, 'a');
  return out;
}

// The head of an answer: each line ends in CR LF, and no CR or LF stands anywhere else.
void expectWellFramed(const std::string& answer, const std::string& request) {
  std::size_t end = answer.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string_view head(answer.data(), end + 2);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 "));
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t lineEnd = head.find("\r\n", start);
    ASSERT_NE(lineEnd, std::string_view::npos);
    std::string_view line = head.substr(start, lineEnd - start);
    ASSERT_EQ(line.find_first_of("\r\n"), std::string_view::npos) << "request: " << request;
    for (char c : line)
      ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\t') << "request: " << request;
    start = lineEnd + 2;
  }
}

TEST(StatusFuzz, RandomRequestsNeverBreakTheParserOrTheFraming) {
  std::mt19937 random(20240611);
  StatusServer server([](const StatusRequest& request) {
    // Echoing the parsed request into the body exercises the framing with arbitrary bytes.
    return StatusResponse{request.method == "POST" ? 400 : 200, request.body + request.path};
  });
  for (int i = 0; i < 60000; ++i) {
    std::string bytes = randomRequest(random);
    StatusRequest request = StatusServer::parse(bytes);
    ASSERT_FALSE(request.method.empty());
    ASSERT_FALSE(request.path.empty());
    ASSERT_EQ(request.method.find(' '), std::string::npos);
    ASSERT_EQ(request.path.find_first_of(" ?"), std::string::npos);
    ASSERT_LE(request.body.size(), bytes.size());
    StatusServer::isComplete(bytes);
    std::string answer = server.respond(request);
    expectWellFramed(answer, bytes);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tessaly
