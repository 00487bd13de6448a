// TCP connections on GLib's default main context: one fd watch for what the queued operations
// wait for, an idle kick for completions that are due without the socket moving.
#include "platform/net/Connection.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "platform/foundation/Clock.h"

namespace platform::net {
namespace pf = platform::foundation;

namespace {

using WeakConnection = std::weak_ptr<Connection>;

void deleteWeak(gpointer data) { delete static_cast<WeakConnection*>(data); }

std::optional<Endpoint> endpointOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    if (!inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return std::nullopt;
    return Endpoint{text, ntohs(in.sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return std::nullopt;
    return Endpoint{text, ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

}  // namespace

// ---- Graceful close ---------------------------------------------------------------------------

namespace {

// A socket whose owner is done with it: its sending side is shut, and it is kept until the peer
// closes (or the time or byte budget runs out), reading and dropping whatever still comes. The
// GLib source owns it; the source's end closes the socket.
struct Drain {
  int fd;
  std::size_t dropped = 0;
  std::shared_ptr<pf::Timer> deadline;

  ~Drain() {
    if (deadline) deadline->invalidate();
    ::close(fd);
  }
};

gboolean drainReadable(gint fd, GIOCondition, gpointer data) {
  auto* drain = static_cast<Drain*>(data);
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      drain->dropped += static_cast<std::size_t>(n);
      if (drain->dropped > Connection::drainLimit) return G_SOURCE_REMOVE;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    return G_SOURCE_REMOVE;  // the peer closed, or the socket failed
  }
}

void deleteDrain(gpointer data) { delete static_cast<Drain*>(data); }

void drainAndClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto* drain = new Drain{fd};
  guint id =
      g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                         drainReadable, drain, deleteDrain);
  // The deadline only names the source; the drain invalidates it when it ends first, so the id
  // is never removed twice (and no timer outlives the drain in the run loop).
  drain->deadline =
      pf::clock().scheduledTimer(Connection::drainTimeout, false, [id] { g_source_remove(id); });
}

// Runs a block from the main loop soon, outside the caller's stack.
void later(std::function<void()> block) {
  using Block = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Block*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Block(std::move(block)), [](gpointer data) { delete static_cast<Block*>(data); });
}

}  // namespace

// ---- Connection -------------------------------------------------------------------------------

std::shared_ptr<Connection> Connection::adopt(int fd) {
  return std::shared_ptr<Connection>(new Connection(fd));
}

Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection() {
  removeWatch();
  releaseSocket(true);
}

void Connection::setState(State state, std::optional<pf::Error> error) {
  state_ = state;
  if (auto handler = stateUpdateHandler) handler(state, error);
}

void Connection::start() {
  if (state_ != State::setup) return;
  setState(State::preparing);
  if (state_ != State::preparing) return;
  setState(State::ready);
  updateWatch();
}

void Connection::receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                         ReceiveCompletion completion) {
  if (state_ == State::cancelled || fd_ < 0) return;
  if (state_ == State::failed) {
    later([completion = std::move(completion), closed = peerClosed_, error = socketError_] {
      if (completion) completion(std::nullopt, closed, error);
    });
    return;
  }
  std::size_t minimum = minimumIncompleteLength > 0 ? minimumIncompleteLength : 1;
  std::size_t maximum = maximumLength >= minimum ? maximumLength : minimum;
  receives_.push_back(Receive{minimum, maximum, std::move(completion)});
  updateWatch();
}

void Connection::send(std::string content, bool isComplete, SendCompletion completion) {
  if (state_ == State::cancelled || fd_ < 0) return;
  if (state_ == State::failed) {
    later([completion = std::move(completion), error = socketError_] {
      if (completion) completion(error);
    });
    return;
  }
  sends_.push_back(Send{std::move(content), 0, isComplete, std::move(completion)});
  updateWatch();
}

void Connection::cancel() {
  if (state_ == State::cancelled) return;
  auto self = weak_from_this().lock();  // completions dropped below may hold the last reference
  removeWatch();
  auto receives = std::move(receives_);
  auto sends = std::move(sends_);
  receives_.clear();
  sends_.clear();
  releaseSocket(true);
  setState(State::cancelled);
  stateUpdateHandler = nullptr;
}

void Connection::forceCancel() {
  if (state_ == State::cancelled) return;
  auto self = weak_from_this().lock();
  removeWatch();
  auto receives = std::move(receives_);
  auto sends = std::move(sends_);
  receives_.clear();
  sends_.clear();
  releaseSocket(false);
  setState(State::cancelled);
  stateUpdateHandler = nullptr;
}

void Connection::releaseSocket(bool graceful) {
  if (fd_ < 0) return;
  int fd = std::exchange(fd_, -1);
  if (graceful && !socketError_)
    drainAndClose(fd);
  else
    ::close(fd);
}

std::optional<Endpoint> Connection::localEndpoint() const {
  if (fd_ < 0) return std::nullopt;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return endpointOf(address);
}

std::optional<Endpoint> Connection::remoteEndpoint() const {
  if (fd_ < 0) return std::nullopt;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return endpointOf(address);
}

// What the socket is watched for follows what the queues wait for. A receive that is already
// due (the peer closed, the socket failed) is woken by the socket itself: a closed or failed
// socket stays readable.
void Connection::updateWatch() {
  if (fd_ < 0 || state_ != State::ready) {
    removeWatch();
    return;
  }
  unsigned wanted = 0;
  if (!receives_.empty()) wanted |= G_IO_IN | G_IO_HUP | G_IO_ERR;
  if (!sends_.empty()) wanted |= G_IO_OUT | G_IO_ERR;
  if (wanted == watchedConditions_ && (watch_ != 0 || wanted == 0)) return;
  removeWatch();
  if (wanted == 0) return;
  watchedConditions_ = wanted;
  watch_ = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd_, static_cast<GIOCondition>(wanted),
      [](gint, GIOCondition condition, gpointer data) -> gboolean {
        auto self = static_cast<WeakConnection*>(data)->lock();
        if (!self) return G_SOURCE_REMOVE;
        return self->onEvent(condition) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new WeakConnection(weak_from_this()), deleteWeak);
}

void Connection::removeWatch() {
  if (watch_ != 0) g_source_remove(std::exchange(watch_, 0));
  watchedConditions_ = 0;
}

// Returns whether the same watch should stay; any change of what is watched has already
// replaced it.
bool Connection::onEvent(unsigned condition) {
  unsigned watch = watch_;
  if (condition & (G_IO_OUT | G_IO_ERR)) serviceSends();
  if (state_ == State::ready && (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR))) serviceReceives();
  if (state_ == State::ready) updateWatch();
  return watch_ == watch && watch != 0;
}

void Connection::serviceReceives() {
  while (state_ == State::ready && !receives_.empty()) {
    Receive& front = receives_.front();
    // Read no more than the front receive may take: what the owner does not ask for stays in
    // the socket, where a graceful close finds it.
    while (!peerClosed_ && !socketError_ && inbound_.size() < front.minimum) {
      char buffer[16384];
      std::size_t room = front.maximum - inbound_.size();
      ssize_t n = ::recv(fd_, buffer, room < sizeof buffer ? room : sizeof buffer, 0);
      if (n > 0) {
        inbound_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        peerClosed_ = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else {
        socketError_ = pf::Error::posix(errno);
      }
    }
    bool due = inbound_.size() >= front.minimum || peerClosed_ || socketError_;
    if (!due) return;
    Receive done = std::move(front);
    receives_.pop_front();
    std::optional<std::string> content;
    if (!inbound_.empty()) content = std::exchange(inbound_, {});
    std::optional<pf::Error> error;
    if (!content && socketError_) error = socketError_;
    if (done.completion) done.completion(std::move(content), peerClosed_, std::move(error));
  }
}

void Connection::serviceSends() {
  while (state_ == State::ready && !sends_.empty()) {
    Send& front = sends_.front();
    std::optional<pf::Error> error = socketError_;
    while (!error && front.written < front.content.size()) {
      ssize_t n = ::send(fd_, front.content.data() + front.written, front.content.size() - front.written,
                         MSG_NOSIGNAL);
      if (n > 0) {
        front.written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        error = pf::Error::posix(n < 0 ? errno : EPIPE);
      }
    }
    if (!error && front.isComplete && !writeShut_) {
      ::shutdown(fd_, SHUT_WR);
      writeShut_ = true;
    }
    Send done = std::move(front);
    sends_.pop_front();
    if (error) {
      fail(*error);
      if (done.completion) done.completion(error);
      return;
    }
    if (done.completion) done.completion(std::nullopt);
  }
}

// The socket is broken: the state says so, and every queued operation completes with the error
// (a receive also with whatever had arrived).
void Connection::fail(pf::Error error) {
  socketError_ = error;
  removeWatch();
  auto sends = std::move(sends_);
  auto receives = std::move(receives_);
  sends_.clear();
  receives_.clear();
  setState(State::failed, error);
  for (auto& send : sends)
    if (send.completion) send.completion(error);
  for (auto& receive : receives) {
    std::optional<std::string> content;
    if (!inbound_.empty()) content = std::exchange(inbound_, {});
    if (receive.completion) receive.completion(std::move(content), peerClosed_, error);
  }
}

}  // namespace platform::net
