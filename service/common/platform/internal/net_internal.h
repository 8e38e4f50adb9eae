#pragma once
// Each system's socket steps under the shared probe and dial of platform/net.cpp.
// Private to platform/ (and the tests of these steps): nothing else includes it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/platform/net.h"

namespace qc::platform::detail {

// One address a host resolved to, as the system's socket address.
struct SocketAddress {
  int family = 0;
  int type = 0;
  int protocol = 0;
  std::vector<unsigned char> bytes;  // the sockaddr itself
  TcpEndpoint endpoint;              // the same, numeric, for messages
};

// Each system's steps under the shared probe and dial (net.cpp). Errors carry the reason alone.
// The addresses of host:port in the resolver's order; the error is "lookup <host>: <reason>".
Result<std::vector<SocketAddress>> Resolve(std::string_view host, uint16_t port, bool passive);
Result<std::intptr_t> OpenSocket(const SocketAddress& address);
void CloseSocket(std::intptr_t socket);
// Binds and listens; Windows takes the address exclusively, so another account's listener on it
// counts as taken.
Status Listen(std::intptr_t socket, const SocketAddress& address);
// Connects within `timeout` (none: the system's own limit); a time-out is "i/o timeout".
Status ConnectSocket(std::intptr_t socket, const SocketAddress& address, std::optional<std::chrono::milliseconds> timeout);

}  // namespace qc::platform::detail
