#pragma once
// A TCP listener on the main run loop.
//
// With the loopback interface required it listens on both loopback addresses, 127.0.0.1 and
// ::1, on one port (IPv6 is skipped on a machine without it). Port 0 lets the system choose a
// free port, which port() reports once the listener is ready. Accepted sockets are handed to
// newConnectionHandler as connections not yet started; a connection the handler does not keep
// is closed.
//
// State changes are reported through stateUpdateHandler as they happen, on the main thread:
// start() ends in ready, or in failed with the error (for instance when the port is taken).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Error.h"
#include "platform/net/Connection.h"
#include "platform/net/ListenerParameters.h"

namespace platform::net {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  enum class State { setup, waiting, ready, failed, cancelled };
  using StateHandler = std::function<void(State, const std::optional<foundation::Error>&)>;
  using NewConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

  // When the system runs out of descriptors, accepting pauses this long instead of spinning.
  static constexpr double acceptPause = 0.1;

  // Absent, with `error` set, when no listener can be made from the parameters and port (a port
  // outside 0...65535). Nothing is bound yet.
  static std::shared_ptr<Listener> make(const Parameters& parameters, int port,
                                        foundation::Error* error = nullptr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  StateHandler stateUpdateHandler;
  NewConnectionHandler newConnectionHandler;

  State state() const { return state_; }
  // Binds and listens. Must be called on the main thread, once.
  void start();
  // Stops listening and closes the listening sockets; accepted connections are not affected.
  void cancel();
  // The bound port once ready (the chosen one for port 0).
  std::optional<std::uint16_t> port() const;

 private:
  Listener(Parameters parameters, std::uint16_t port);
  struct Socket {
    int fd = -1;
    unsigned watch = 0;
  };
  void setState(State state, std::optional<foundation::Error> error = std::nullopt);
  std::optional<foundation::Error> bindAll();
  void watchAll();
  void unwatchAll();
  void closeAll();
  void acceptFrom(int fd);

  Parameters parameters_;
  std::uint16_t requestedPort_;
  std::optional<std::uint16_t> boundPort_;
  State state_ = State::setup;
  std::vector<Socket> sockets_;
  std::shared_ptr<foundation::WorkItem> resume_;
};

}  // namespace platform::net
