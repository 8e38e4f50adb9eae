#include "common/platform/net.h"
#include "common/platform/internal/net_internal.h"

#include <fmt/format.h>

namespace qc::platform {

namespace {

// Tries each address of host:port; `all`: every one must be free, else one is enough.
Status Probe(std::string_view host, uint16_t port, bool all) {
  auto addresses = detail::Resolve(host, port, true);
  if (!addresses) return Fail(fmt::format("listen tcp {}:{}: {}", host, port, addresses.error().text));
  std::string error;
  bool free = false;
  for (const detail::SocketAddress& address : *addresses) {
    auto socket = detail::OpenSocket(address);
    if (!socket) {
      error = socket.error().text;
      // Clears the true that an earlier address may have left when all must be free.
      free = false;
    } else {
      auto listened = detail::Listen(*socket, address);
      free = listened.has_value();
      if (!free) error = "bind: " + listened.error().text;
      detail::CloseSocket(*socket);
    }
    // With the first of two addresses taken and the second free, "one" goes on and succeeds at the
    // second, while "all" stops at the first and fails with its reason.
    if (free != all) break;  // one free address settles "one", one taken settles "all"
  }
  if (free) return {};
  return Fail(fmt::format("listen tcp {}:{}: {}", host, port, error));
}

}  // namespace

Status ProbeListen(std::string_view host, uint16_t port) { return Probe(host, port, false); }
Status ProbeListenAll(std::string_view host, uint16_t port) { return Probe(host, port, true); }

// The first address of host:port that answers (localhost may give both address families).
Result<std::unique_ptr<TcpConnection>> TcpConnection::Connect(std::string_view host, uint16_t port,
                                                              std::optional<std::chrono::milliseconds> timeout) {
  auto addresses = detail::Resolve(host, port, false);
  if (!addresses) return Fail(fmt::format("dial tcp {}:{}: {}", host, port, addresses.error().text));
  std::string error = "no address";
  for (const detail::SocketAddress& address : *addresses) {
    auto socket = detail::OpenSocket(address);
    if (!socket) {
      error = socket.error().text;
      continue;
    }
    Status connected = detail::ConnectSocket(*socket, address, timeout);
    if (connected) {
      auto connection = Adopt(*socket);
      if (connection) return connection;
      // The socket is still ours when Adopt fails, so this falls through to the close below and
      // the next address gets its turn.
      connected = Fail(connection.error());
    }
    error = fmt::format("dial tcp {}: {}", EndpointText(address.endpoint), connected.error().text);
    detail::CloseSocket(*socket);
  }
  return Fail(error);
}

}  // namespace qc::platform
