#pragma once
// What a listener is asked to be: TCP, optionally tied to one kind of interface, optionally
// allowed to reuse a local endpoint that is still in its closing wait.
#include <cstdint>
#include <optional>
#include <string>

namespace platform::net {

enum class InterfaceType {
  any,       // every interface (IPv6 with IPv4 mapped)
  loopback,  // 127.0.0.1 and ::1 only
};

struct Parameters {
  InterfaceType requiredInterfaceType = InterfaceType::any;
  bool allowLocalEndpointReuse = false;

  static Parameters tcp() { return Parameters{}; }
};

// A numeric host and a port, as the system reports either end of a connection.
struct Endpoint {
  std::string host;  // "127.0.0.1", "::1"
  std::uint16_t port = 0;
};

}  // namespace platform::net
