// Listening sockets on GLib's default main context.
#include "platform/net/Listener.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace platform::net {
namespace pf = platform::foundation;

namespace {

// Callback data for one watch. The weak pointer keeps a watch from holding its listener alive, and
// GLib frees the data through deleteWatchData once the source is gone.
struct WatchData {
  std::weak_ptr<Listener> listener;
  int fd;
};

void deleteWatchData(gpointer data) { delete static_cast<WatchData*>(data); }

// A non-blocking stream socket; -1 with errno set when it cannot be made.
int makeSocket(int family, bool reuse) {
  // Non-blocking matters for acceptFrom, which calls accept4 until nothing is pending and would
  // otherwise hang the main loop on the last call.
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

// Binds and listens; the error number on failure (the socket is closed then), else 0.
int bindAndListen(int fd, const sockaddr* address, socklen_t length) {
  if (::bind(fd, address, length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved before close, which may overwrite errno.
    int error = errno;
    ::close(fd);
    return error;
  }
  return 0;
}

// On success the caller owns *fd. On failure *fd is -1 and nothing stays open, so callers need not
// clean up.
int listenIPv4(in_addr_t host, std::uint16_t port, bool reuse, int* fd) {
  *fd = makeSocket(AF_INET, reuse);
  if (*fd < 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The INADDR constants are in host byte order, while the socket address wants network order.
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  int error = bindAndListen(*fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (error) *fd = -1;
  return error;
}

int listenIPv6(const in6_addr& host, std::uint16_t port, bool reuse, bool only, int* fd) {
  *fd = makeSocket(AF_INET6, reuse);
  if (*fd < 0) return errno;
  // Set explicitly rather than left to the system default. With 0 a wildcard socket also takes
  // IPv4 clients; with 1 an IPv4 socket can hold the same port beside it.
  int v6only = only ? 1 : 0;
  ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = host;
  address.sin6_port = htons(port);
  int error = bindAndListen(*fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (error) *fd = -1;
  return error;
}

// Reads back the port the system assigned, which is the only way to learn it after binding port 0.
// Returns 0 when the address cannot be read.
std::uint16_t boundPortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return 0;
}

// The machine has no IPv6 (or no IPv6 loopback): the IPv4 side serves alone.
bool noIPv6(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT; }

}  // namespace

std::shared_ptr<Listener> Listener::make(const Parameters& parameters, int port, pf::Error* error) {
  // Checked before the cast to 16 bits, which would turn 65536 into 0 and so into a request for a
  // port of the system's choice.
  if (port < 0 || port > 65535) {
    if (error) *error = pf::Error::posix(EINVAL, "Invalid port " + std::to_string(port));
    return nullptr;
  }
  return std::shared_ptr<Listener>(new Listener(parameters, static_cast<std::uint16_t>(port)));
}

Listener::Listener(Parameters parameters, std::uint16_t port)
    : parameters_(parameters), requestedPort_(port) {}

Listener::~Listener() {
  if (resume_) resume_->cancel();
  // Watches go before the descriptors are closed; otherwise the loop could poll a number that has
  // since been given to another file.
  unwatchAll();
  closeAll();
}

void Listener::setState(State state, std::optional<pf::Error> error) {
  state_ = state;
  // Calls a copy, so the handler may replace or clear stateUpdateHandler while it runs.
  if (auto handler = stateUpdateHandler) handler(state, error);
}

void Listener::start() {
  // A listener starts once: after ready, failed or cancelled this does nothing.
  if (state_ != State::setup) return;
  if (auto error = bindAll()) {
    closeAll();
    setState(State::failed, *error);
    return;
  }
  // The watches fire only from the main loop, so no connection is accepted before ready has been
  // reported below.
  watchAll();
  setState(State::ready);
}

void Listener::cancel() {
  if (state_ == State::cancelled) return;
  // The handler may drop the last outside reference, and members are still used after it returns;
  // this reference keeps the object alive until then.
  auto self = weak_from_this().lock();
  if (resume_) resume_->cancel();
  unwatchAll();
  closeAll();
  boundPort_.reset();
  setState(State::cancelled);
  // Cleared only after cancelled has been reported. This also breaks a cycle when a handler
  // captures the listener.
  stateUpdateHandler = nullptr;
  newConnectionHandler = nullptr;
}

std::optional<std::uint16_t> Listener::port() const { return boundPort_; }

std::optional<pf::Error> Listener::bindAll() {
  const bool reuse = parameters_.allowLocalEndpointReuse;
  if (parameters_.requiredInterfaceType == InterfaceType::any) {
    int fd = -1;
    // One IPv6 wildcard socket serves both families; IPv4 alone is the fallback only when IPv6 is
    // missing, not when the port is taken.
    int error = listenIPv6(in6addr_any, requestedPort_, reuse, false, &fd);
    if (error && noIPv6(error)) error = listenIPv4(INADDR_ANY, requestedPort_, reuse, &fd);
    if (error) return pf::Error::posix(error);
    sockets_.push_back({fd});
    boundPort_ = boundPortOf(fd);
    return std::nullopt;
  }
  // Loopback: both addresses on one port. With a port of the system's choice the IPv6 side may
  // find it taken by someone else, so a few other ports are tried.
  const int attempts = requestedPort_ == 0 ? 8 : 1;
  int error = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    int v4 = -1;
    error = listenIPv4(INADDR_LOOPBACK, requestedPort_, reuse, &v4);
    if (error) return pf::Error::posix(error);
    // IPv4 settles the port and IPv6 must follow it: with port 0 the system may give 50000 here,
    // and ::1 is then bound to 50000 too.
    std::uint16_t port = boundPortOf(v4);
    int v6 = -1;
    error = listenIPv6(in6addr_loopback, port, reuse, true, &v6);
    // Without IPv6, v6 is still -1 and only the IPv4 socket is kept.
    if (!error || noIPv6(error)) {
      sockets_.push_back({v4});
      if (v6 >= 0) sockets_.push_back({v6});
      boundPort_ = port;
      return std::nullopt;
    }
    ::close(v4);
    // A new port can cure only a port that is taken; other errors would repeat.
    if (error != EADDRINUSE) break;
  }
  return pf::Error::posix(error);
}

void Listener::watchAll() {
  for (auto& socket : sockets_) {
    // Skips sockets already watched, so calling this again after a pause adds no second source.
    if (socket.watch != 0 || socket.fd < 0) continue;
    socket.watch = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, socket.fd, G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* watch = static_cast<WatchData*>(data);
          // The strong reference lasts through acceptFrom, so a connection handler may let go of
          // the listener safely during the call.
          auto self = watch->listener.lock();
          if (!self) return G_SOURCE_REMOVE;
          self->acceptFrom(watch->fd);
          return G_SOURCE_CONTINUE;
        },
        new WatchData{weak_from_this(), socket.fd}, deleteWatchData);
  }
}

void Listener::unwatchAll() {
  for (auto& socket : sockets_)
    if (socket.watch != 0) g_source_remove(std::exchange(socket.watch, 0));
}

void Listener::closeAll() {
  for (auto& socket : sockets_)
    if (socket.fd >= 0) ::close(socket.fd);
  sockets_.clear();
}

void Listener::acceptFrom(int fd) {
  // A bounded batch per wake-up keeps one busy socket from starving the rest of the loop.
  for (int i = 0; i < 64 && state_ == State::ready; ++i) {
    int accepted = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
      int error = errno;
      // These concern one connection or an interrupted call, so the next one is tried. Each still
      // counts towards the 64.
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // The pending connection stays readable; watching on would spin until a descriptor is
        // free, so accepting rests a moment.
        unwatchAll();
        if (resume_) resume_->cancel();
        std::weak_ptr<Listener> weak = weak_from_this();
        // The weak capture lets the listener die during the pause, and the state check keeps a
        // cancelled one from being watched again.
        resume_ = pf::mainAsyncAfter(acceptPause, [weak] {
          if (auto self = weak.lock(); self && self->state_ == State::ready) self->watchAll();
        });
      }
      // An empty queue (EAGAIN) also ends here, with the watch left in place for the next wake-up.
      return;
    }
    auto connection = Connection::adopt(accepted);
    // The handler may cancel the listener; the state check in the loop then stops before the
    // closed descriptor is used again.
    if (auto handler = newConnectionHandler) handler(std::move(connection));
  }
}

}  // namespace platform::net
