#pragma once
// The kernel's socket diagnostics for TCP (netlink sock_diag), shared by the lookups of a
// connection's peer and of a port's listener. Linux only.
#include <array>
#include <cstdint>
#include <optional>

#include "common/base/error.h"

namespace qc::platform::posix {

// One end of a TCP socket as inet_diag holds it: an address in network byte order (IPv4 in the
// first word) and a port.
struct DiagEnd {
  std::array<uint32_t, 4> address{};
  uint16_t port = 0;
};

struct DiagSocket {
  uint8_t state = 0;   // TCP_LISTEN, TCP_ESTABLISHED, ...
  uint32_t uid = 0;    // the account that owns the socket
  uint64_t inode = 0;  // 0: no process holds it any more
  DiagEnd own;         // as the socket itself sees its ends
  DiagEnd other;
};

// The socket of address family `family` whose own end is `own` and whose other end is `other`,
// as the kernel looks up an arriving segment: the established socket of that four-tuple, else
// the listener a connection to `own` would reach. Nothing when there is neither.
Result<std::optional<DiagSocket>> LookUpTcpSocket(int family, const DiagEnd& own, const DiagEnd& other);

}  // namespace qc::platform::posix
