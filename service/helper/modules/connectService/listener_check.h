#pragma once
// The connection service's port is the connection service's: after starting it, the helper makes
// sure that what listens on 127.0.0.1:49203 is the installed service program running as the
// system account, not a program of some user that bound the port while the service was down.
#include <cstdint>
#include <vector>

#include "common/base/error.h"

namespace qch::modules {

// The pids holding the connection service's listener now; none when nothing listens or it
// cannot be told. Taken before a restart, so the process being replaced is not taken for the new one.
std::vector<uint32_t> ConnectServiceListenerPids();

// Waits (bounded) for a listener on the connection service's port that none of `replaced` holds,
// then succeeds only when every process holding it is the installed connection service running
// as the system account. The error names each holder (pid, program, account), or says that
// nothing listened in time.
qc::Status CheckConnectServiceListener(const std::vector<uint32_t>& replaced = {});

}  // namespace qch::modules
