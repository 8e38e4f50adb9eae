#pragma once
// A relay copies traffic between a socket bound in the main namespace and the server's
// 127.0.0.1:<inner port> in the private one. Pump waits at most timeout_ms for traffic.
#include <netinet/in.h>

#include <cstdint>

namespace qc::peer {

class Relay {
 public:
  virtual ~Relay() = default;
  virtual void Pump(int timeout_ms) = 0;
};

// The server's address as seen from inside the private namespace.
inline sockaddr_in InnerAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace qc::peer
