// The status server of the launched application, over real sockets: the built Tessaly answers
// on the status port from launch on, on both loopback addresses, and frees the port when it
// ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "fixtures/Helpers.h"
#include "platform/foundation/Json.h"
#include "support/TempHome.h"

// Starts the built application as a child process on a port picked beforehand, then talks to it
// over plain TCP sockets. The port reaches the child through its environment, and the first
// request is repeated until a connection succeeds, which is how the test learns that the server is
// up. Later requests go out once each, so they rely on that wait. The test ends by sending
// SIGTERM, collecting the exit status and checking that the port refuses connections.
extern char** environ;

namespace {
using namespace std::chrono_literals;

// Binding with port 0 lets the kernel choose an unused port, and getsockname reads the choice
// back. The socket is closed before returning so that the application can bind the same number
// itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One request on a fresh connection; the whole answer, or absent when nobody listens.
std::optional<std::string> ask(const std::string& host, int port, const std::string& request) {
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    length = sizeof a;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // The five seconds limit each recv, not the whole answer. Reading stops when the server closes
  // the connection or a recv times out, and whatever arrived by then is returned, possibly an
  // empty string, which still counts as an answer.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

std::string bodyOf(const std::string& answer) {
  std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST(StatusServerLaunch, AnswersFromLaunchUntilTheEnd) {
  tessaly::testing::TempHome home;
  const int port = freePort();
  const std::string unique = std::to_string(getpid());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // An inherited entry is dropped so that the port appended below is the only value under this
    // name.
    if (entry.rfind("TESSALY_STATUS_SERVER_PORT=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("TESSALY_STATUS_SERVER_PORT=" + std::to_string(port));
  env.push_back("TESSALY_INSTANCE=status" + unique);
  env.push_back("TESSALY_HUB_HOST=http://127.0.0.1:9");  // the model download goes nowhere
  env.push_back("TESSALY_MODEL_SERVER_PORT=" + std::to_string(freePort()));
  std::string exe = std::string(TESSALY_TEST_BUNDLE) + "/Contents/MacOS/Tessaly";
  tessaly::testing::HelperOptions options;
  options.environment = env;
  pid_t app = tessaly::testing::startHelper({exe}, options);
  ASSERT_GT(app, 0);
  // A failed ASSERT returns from the test at once; this destructor then still kills and reaps the
  // child.
  struct Ender {
    pid_t pid;
    ~Ender() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } ender{app};

  std::optional<std::string> status;
  // A refused connection returns immediately, so the pauses set the pace: 400 tries of 50 ms give
  // about 20 seconds.
  for (int i = 0; i < 400 && !status; ++i) {
    status = ask("127.0.0.1", port, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!status) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(status) << "the status port never answered";
  EXPECT_EQ(status->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *status;
  auto object = platform::foundation::parseJSON(bodyOf(*status));
  ASSERT_TRUE(object && object->asObject()) << *status;
  EXPECT_TRUE(object->string("model"));
  EXPECT_TRUE(object->string("state"));

  auto models = ask("::1", port, "GET /models HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(models) << "no answer on ::1";
  auto list = platform::foundation::parseJSON(bodyOf(*models));
  ASSERT_TRUE(list && list->find("models") && list->find("models")->asArray()) << *models;
  EXPECT_FALSE(list->find("models")->asArray()->empty());

  auto preflight =
      ask("127.0.0.1", port, "OPTIONS /model HTTP/1.1\r\nOrigin: chrome-extension://abc\r\n\r\n");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << *preflight;

  ASSERT_EQ(kill(app, SIGTERM), 0);
  int wstatus = 0;
  bool ended = false;
  for (int i = 0; i < 400 && !ended; ++i) {
    // With WNOHANG, waitpid returns 0 while the child still runs, so wstatus holds a result only
    // once ended is true.
    ended = waitpid(app, &wstatus, WNOHANG) == app;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ended);
  // The child is already reaped and its pid may be reused, so the destructor must not signal it.
  ender.pid = -1;
  // Dying from SIGTERM itself would fail here: the application has to catch the signal and exit
  // with 0.
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_FALSE(ask("127.0.0.1", port, "GET /status HTTP/1.1\r\n\r\n")) << "the port is free again";
}

}  // namespace
