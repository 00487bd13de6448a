// Load on the status server: many concurrent connections, silent and slow ones among them.
//
//   bench_status_load serve [port]      runs the server (port 0: any free one), prints "port N"
//   bench_status_load storm PORT [seconds] [silent] [slow] [fast]
//                                       holds silent and slow connections open against the
//                                       server while fast clients keep asking it, and reports
//                                       what was answered and how quickly
//   bench_status_load free-port         prints a free port on 127.0.0.1
//
// bench/status-load.sh runs them together with wrk, beside nginx serving the same JSON.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/StatusServer.h"
#include "platform/foundation/MainLoop.h"

namespace {

using Clock = std::chrono::steady_clock;

// The body nginx serves from a file in the same run, so both answers are the same size.
constexpr const char* kBody = "{\"model\":\"Qwen 3 4B\",\"state\":\"ready\"}";

int serve(int port) {
  std::string value = std::to_string(port);
  setenv("TESSALY_STATUS_SERVER_PORT", value.c_str(), 1);
  auto server = std::make_shared<tessaly::StatusServer>([](const tessaly::StatusRequest& request) {
    if (request.method == "GET" && (request.path == "/status" || request.path == "/"))
      return tessaly::StatusResponse{200, kBody};
    return tessaly::StatusResponse{404, "{}"};
  });
  server->start();
  if (!server->isListening()) return 1;
  std::printf("port %u\n", static_cast<unsigned>(*server->port()));
  std::fflush(stdout);
  platform::foundation::MainLoop::run();
  return 0;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  ::close(fd);
  return 0;
}

struct FastStats {
  std::mutex mutex;
  std::vector<double> latencies;  // ms
  long errors = 0;
};

// One request per connection, as the extension asks; an answer counts when it is whole.
void fastClient(int port, Clock::time_point end, FastStats& stats) {
  const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<double> latencies;
  long errors = 0;
  char buffer[4096];
  while (Clock::now() < end) {
    auto start = Clock::now();
    int fd = connectLoopback(port);
    if (fd < 0) {
      ++errors;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::string answer;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    bool ok = answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && answer.size() >= std::strlen(kBody) &&
              answer.compare(answer.size() - std::strlen(kBody), std::string::npos, kBody) == 0;
    if (ok)
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    else
      ++errors;
  }
  std::lock_guard lock(stats.mutex);
  stats.latencies.insert(stats.latencies.end(), latencies.begin(), latencies.end());
  stats.errors += errors;
}

struct Held {
  int fd = -1;
  bool slow = false;
  std::size_t sent = 0;
  std::string received;
};

int storm(int port, int seconds, int silent, int slow, int fast) {
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  FastStats stats;
  std::vector<std::thread> clients;
  for (int i = 0; i < fast; ++i) clients.emplace_back(fastClient, port, end, std::ref(stats));

  // Silent connections say nothing; slow ones trickle a request a byte at a time, slower than the
  // server's deadline. Each one the server closes is opened again, so the pressure stays.
  const std::string trickle = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<Held> held(static_cast<std::size_t>(silent + slow));
  long opened = 0, openFailures = 0, silentClosed = 0, slowAnswered = 0, slowClosedEmpty = 0;
  auto open = [&](Held& h, bool isSlow) {
    h = Held{connectLoopback(port), isSlow};
    if (h.fd < 0)
      ++openFailures;
    else
      ++opened;
  };
  for (std::size_t i = 0; i < held.size(); ++i) open(held[i], static_cast<int>(i) >= silent);

  auto nextTrickle = Clock::now();
  std::vector<pollfd> polls;
  char buffer[4096];
  while (Clock::now() < end) {
    polls.clear();
    for (auto& h : held) polls.push_back({h.fd, POLLIN, 0});
    ::poll(polls.data(), polls.size(), 50);
    for (std::size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      if (h.fd < 0) {
        open(h, h.slow);
        continue;
      }
      if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(h.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        h.received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (h.slow) {
        if (h.received.rfind("HTTP/1.1 ", 0) == 0)
          ++slowAnswered;
        else
          ++slowClosedEmpty;
      } else {
        ++silentClosed;
      }
      ::close(h.fd);
      open(h, h.slow);
    }
    if (Clock::now() >= nextTrickle) {
      nextTrickle += std::chrono::milliseconds(250);
      for (auto& h : held)
        if (h.slow && h.fd >= 0 && h.sent < trickle.size())
          if (::send(h.fd, trickle.data() + h.sent, 1, MSG_NOSIGNAL) == 1) ++h.sent;
    }
  }
  for (auto& client : clients) client.join();
  for (auto& h : held)
    if (h.fd >= 0) ::close(h.fd);

  auto& l = stats.latencies;
  std::sort(l.begin(), l.end());
  auto at = [&](double q) {
    return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(q * l.size()))];
  };
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("storm: %d s, %d silent + %d slow connections held open, %d fast clients\n", seconds, silent,
              slow, fast);
  std::printf("fast answers: %zu (%.0f/s), errors %ld, latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              l.size(), l.size() / elapsed, stats.errors, at(0.5), at(0.99), l.empty() ? 0.0 : l.back());
  std::printf(
      "held connections opened %ld (failed %ld); silent closed by the server %ld; slow answered %ld, "
      "slow closed unanswered %ld\n",
      opened, openFailures, silentClosed, slowAnswered, slowClosedEmpty);
  return stats.errors == 0 && !l.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  if (mode == "serve") return serve(arg(2, 0));
  if (mode == "storm" && argc > 2) return storm(arg(2, 0), arg(3, 15), arg(4, 500), arg(5, 200), arg(6, 8));
  if (mode == "free-port") return freePort();
  std::fprintf(stderr, "usage: %s serve [port] | storm PORT [seconds silent slow fast] | free-port\n",
               argv[0]);
  return 2;
}
