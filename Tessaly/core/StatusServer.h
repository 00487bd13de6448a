#pragma once
// The loopback status server the browser extension asks for the model's state, the list of
// models and a choice of model.
//
// It listens on 127.0.0.1 and ::1, takes one request from each connection, hands it to the
// request handler and writes one answer, then closes the connection. It knows nothing about
// models: the handler (the application delegate's answerStatusRequest) builds the answers.
// Everything runs on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::net {
class Listener;
class Connection;
}  // namespace platform::net

namespace tessaly {

// One request as the server understands it.
struct StatusRequest {
  std::string method;  // first word of the request line, case kept
  std::string path;    // second word without its query part
  std::string origin;  // the Origin header, trimmed; empty when there is none
  std::string body;    // the bytes after the first blank line

  friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
};

// The handler's answer: a status code and the body bytes.
struct StatusResponse {
  int status = 200;
  std::string body;
};

class StatusServer : public std::enable_shared_from_this<StatusServer> {
 public:
  using Request = StatusRequest;
  using Handler = std::function<StatusResponse(const Request&)>;

  // At most this much of a request is read; it bounds what one connection can claim.
  static constexpr std::size_t receiveLimit = 16384;
  // A connection that has not sent a whole request by then is answered from what arrived, or
  // closed when nothing did; an answer the peer does not take by then is dropped.
  static constexpr double requestDeadline = 5.0;

  explicit StatusServer(Handler handle);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Listens on the status port (settings::statusServerPort()). Failures go to the system log.
  void start();
  // Stops listening and ends the connections still being served, with their deadlines, so
  // nothing of the server stays in the run loop. Destruction does the same.
  void stop();
  // The bound port once listening (the chosen one when the setting is 0).
  std::optional<std::uint16_t> port() const;
  bool isListening() const;

  // Bytes of a request -> the request. Total: any bytes give a request.
  static Request parse(std::string_view bytes);
  // Whether `bytes` already hold the whole request: its head has ended and the body its
  // Content-Length announces has arrived, or the receive limit is reached.
  static bool isComplete(std::string_view bytes);
  // Whether the origin may use the server: it begins with an extension scheme and is a
  // well-formed origin (visible ASCII only, so it can never break the header it is echoed in).
  static bool isAllowedOrigin(std::string_view origin);
  static std::string_view reasonPhrase(int status);
  // The whole answer to `request`: the cross-origin rules, the handler, the framing.
  std::string respond(const Request& request) const;

 private:
  struct Exchange;
  void answer(std::shared_ptr<platform::net::Connection> connection);
  void receiveMore(const std::shared_ptr<Exchange>& exchange);
  void finish(const std::shared_ptr<Exchange>& exchange);
  void close(const std::shared_ptr<Exchange>& exchange);

  std::shared_ptr<platform::net::Listener> listener;
  const Handler handle;
  // The connections being served, so stop() can end them.
  std::unordered_map<const Exchange*, std::weak_ptr<Exchange>> exchanges;
};

}  // namespace tessaly
