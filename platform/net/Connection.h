#pragma once
// One TCP connection served on the main run loop.
//
// A connection is made by a listener for each accepted socket and stays inert until start().
// Receives and sends are queued and complete in order on the main thread, as the socket allows;
// nothing blocks. A completion that holds the connection keeps it alive until it runs (or until
// the connection is cancelled, which drops every pending completion uncalled).
//
// cancel() closes gracefully: the sending side is shut after what was sent, then whatever the
// peer still sends is read and thrown away until it closes (bounded in time and bytes), and only
// then is the socket closed. Closing with unread input at once would make the kernel answer with
// a reset, and a reset can make the peer drop an answer it has received but not yet read.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/net/ListenerParameters.h"

namespace platform::net {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { setup, preparing, ready, failed, cancelled };

  using StateHandler = std::function<void(State, const std::optional<foundation::Error>&)>;
  // content: the bytes received, absent when none; isComplete: the peer has closed its sending
  // side and nothing more will come; error: set when the socket failed.
  using ReceiveCompletion = std::function<void(std::optional<std::string> content, bool isComplete,
                                               std::optional<foundation::Error> error)>;
  // error: absent when every byte was handed to the system.
  using SendCompletion = std::function<void(std::optional<foundation::Error> error)>;

  // How long a graceful close waits for the peer to close, and how much of its input it reads
  // and drops meanwhile, before the socket is closed regardless.
  static constexpr double drainTimeout = 2.0;
  static constexpr std::size_t drainLimit = 1 << 20;

  // Takes over a connected non-blocking socket (closes it in the end).
  static std::shared_ptr<Connection> adopt(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  StateHandler stateUpdateHandler;

  State state() const { return state_; }
  // Makes the connection ready. Must be called on the main thread, once.
  void start();
  // Completes when at least `minimumIncompleteLength` bytes have arrived (or the peer closed, or
  // the socket failed), with at most `maximumLength` bytes.
  void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength, ReceiveCompletion completion);
  // Queues `content`; with `isComplete` the sending side is shut once it is written, which marks
  // the end of the content for the peer.
  void send(std::string content, bool isComplete, SendCompletion completion);
  // Graceful close (above). Pending completions are dropped; the state becomes cancelled.
  void cancel();
  // Abortive close: the socket is closed at once.
  void forceCancel();

  std::optional<Endpoint> localEndpoint() const;
  std::optional<Endpoint> remoteEndpoint() const;

 private:
  explicit Connection(int fd);
  struct Receive {
    std::size_t minimum;
    std::size_t maximum;
    ReceiveCompletion completion;
  };
  struct Send {
    std::string content;
    std::size_t written = 0;
    bool isComplete;
    SendCompletion completion;
  };

  void setState(State state, std::optional<foundation::Error> error = std::nullopt);
  void updateWatch();
  void removeWatch();
  bool onEvent(unsigned condition);
  void serviceReceives();
  void serviceSends();
  void fail(foundation::Error error);
  void releaseSocket(bool graceful);

  int fd_ = -1;
  unsigned watch_ = 0;
  unsigned watchedConditions_ = 0;
  State state_ = State::setup;
  std::string inbound_;
  bool peerClosed_ = false;
  bool writeShut_ = false;
  std::optional<foundation::Error> socketError_;
  std::deque<Receive> receives_;
  std::deque<Send> sends_;
};

}  // namespace platform::net
