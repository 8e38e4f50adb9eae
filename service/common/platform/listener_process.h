#pragma once
// Who answers on a port: the processes that hold the listening socket a connection to a local
// address would reach. Whoever starts a service checks with it that the port is that service's
// before it reports success or sends the port anything; a port that another account took first
// is then found and named instead.
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/platform/peer_process.h"

namespace qc::platform {

struct ListenerProcess {
  uint32_t pid = 0;             // 0: no process holds the socket (one in flight between processes)
  std::string executable;       // full native path of its program; empty when no process holds it
  std::string account;          // the process's account, else the socket's owner (POSIX)
  bool system_account = false;  // the process (and on POSIX its socket) belongs to root / LocalSystem
};

// Every process that holds a listening socket which a connection to `endpoint` would reach; on
// POSIX one entry with pid 0 when such a socket exists but no process holds it. Empty when
// nothing listens there.
Result<std::vector<ListenerProcess>> FindListeners(const TcpEndpoint& endpoint);

// "process 812 (/usr/bin/nc, account nobody)"; "a socket of account nobody that no process holds".
std::string ListenerText(const ListenerProcess& listener);

// Those of FindListeners(endpoint) as ListenerText, joined by "; "; empty when none is found or
// the lookup fails (for a message that only names them where it can).
std::string ListenersText(const TcpEndpoint& endpoint);
// " by process 812 (/usr/bin/nc, account nobody)" for a message about a taken port; empty when
// the holder cannot be told.
std::string HeldBy(const TcpEndpoint& endpoint);

}  // namespace qc::platform
