#pragma once
// A blocking HTTP client on its own thread, for driving the status server (which runs on the
// main loop of the test's thread) over real loopback sockets.
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::testing {

struct ClientScript {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // Sent one after the other, with `pause` between them (a request split across segments).
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause{0};
  // Shut the sending side after the last piece (the peer sees the end of the request).
  bool shutWrite = false;
  // A small receive buffer and a delay before reading keep the server's answer waiting in its
  // own send queue for a while (0: the system's buffer, no delay).
  int receiveBuffer = 0;
  std::chrono::milliseconds readDelay{0};
  // How long to wait for the server to close its side.
  std::chrono::milliseconds readTimeout{5000};
};

struct ClientResult {
  bool connected = false;
  int connectError = 0;
  std::string received;
  bool closedByPeer = false;  // read until the end of the stream
  int readError = 0;          // errno of a failed read (ECONNRESET, EAGAIN on time-out)
};

// Starts the client thread.
std::future<ClientResult> startClient(ClientScript script);
// Runs a client while spinning the main loop, and returns its result.
ClientResult exchange(ClientScript script);
// Waits for a started client while spinning the main loop.
ClientResult await(std::future<ClientResult>& client, double seconds = 10);

// An answer split into its parts.
struct Answer {
  std::string statusLine;
  int status = 0;
  std::vector<std::string> headers;  // in order, "Name: value"
  std::string body;
  bool hasHeader(const std::string& line) const;
  std::optional<std::string> header(const std::string& name) const;  // first with that name
};
std::optional<Answer> parseAnswer(const std::string& bytes);

}  // namespace tessaly::testing
