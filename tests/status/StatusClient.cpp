/*
 * Plays a scripted exchange with the status server over a plain blocking socket and takes the
 * answer apart. The socket work runs on its own thread while the caller turns the main loop, so a
 * server that needs that loop can still answer. Connection and read failures come back as errno
 * values in the result, next to whatever bytes arrived.
 */
#include "StatusClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/foundation/MainLoop.h"

namespace tessaly::testing {

namespace {

// A colon in the host selects IPv6. The host must be a numeric address, as inet_pton looks up no
// names. The caller closes the returned descriptor.
int connectTo(const std::string& host, std::uint16_t port, int receiveBuffer, int* error) {
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  // Set before connecting, because TCP settles its window scaling during the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  int rc;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // errno is copied before close, which may overwrite it.
  if (rc != 0) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

ClientResult run(const ClientScript& script) {
  ClientResult result;
  int fd = connectTo(script.host, script.port, script.receiveBuffer, &result.connectError);
  if (fd < 0) return result;
  result.connected = true;
  for (std::size_t i = 0; i < script.pieces.size(); ++i) {
    if (i > 0 && script.pause.count() > 0) std::this_thread::sleep_for(script.pause);
    const std::string& piece = script.pieces[i];
    std::size_t sent = 0;
    // send may take only part of a piece. A failure ends that piece but not the run: the server
    // may have answered early and closed, and its answer is still read below.
    while (sent < piece.size()) {
      ssize_t n = ::send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Ends only the sending side, so the answer can still be received.
  if (script.shutWrite) ::shutdown(fd, SHUT_WR);
  if (script.readDelay.count() > 0) std::this_thread::sleep_for(script.readDelay);
  timeval timeout{};
  // Milliseconds are split in two: 2500 gives 2 s and 500000 µs.
  timeout.tv_sec = script.readTimeout.count() / 1000;
  timeout.tv_usec = (script.readTimeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      result.received.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0)
      result.closedByPeer = true;
    else
      result.readError = errno;
    break;
  }
  ::close(fd);
  return result;
}

}  // namespace

std::future<ClientResult> startClient(ClientScript script) {
  return std::async(std::launch::async, [script = std::move(script)] { return run(script); });
}

// The limit covers only the turning of the loop; get() then blocks until the thread ends. It also
// empties the future, so await works once per client.
ClientResult await(std::future<ClientResult>& client, double seconds) {
  platform::foundation::MainLoop::runUntil(
      [&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, seconds);
  return client.get();
}

ClientResult exchange(ClientScript script) {
  auto client = startClient(std::move(script));
  return await(client);
}

bool Answer::hasHeader(const std::string& line) const {
  for (const auto& header : headers)
    if (header == line) return true;
  return false;
}

// The name's case must match, and the first such header wins.
std::optional<std::string> Answer::header(const std::string& name) const {
  std::string prefix = name + ": ";
  for (const auto& header : headers)
    if (header.rfind(prefix, 0) == 0) return header.substr(prefix.size());
  return std::nullopt;
}

std::optional<Answer> parseAnswer(const std::string& bytes) {
  std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Answer answer;
  std::string head = bytes.substr(0, end);
  answer.body = bytes.substr(end + 4);
  std::size_t start = 0;
  bool first = true;
  // With <=, an empty head still goes through the status line check and is refused.
  while (start <= head.size()) {
    std::size_t lineEnd = head.find("\r\n", start);
    if (lineEnd == std::string::npos) lineEnd = head.size();
    std::string line = head.substr(start, lineEnd - start);
    if (first) {
      answer.statusLine = line;
      // 12 is the 9 characters of "HTTP/1.1 " plus a three-digit status.
      if (line.rfind("HTTP/1.1 ", 0) != 0 || line.size() < 12) return std::nullopt;
      answer.status = std::stoi(line.substr(9, 3));
      first = false;
    } else {
      answer.headers.push_back(line);
    }
    start = lineEnd + 2;
  }
  return answer;
}

}  // namespace tessaly::testing
