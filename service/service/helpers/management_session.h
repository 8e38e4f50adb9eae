#pragma once
// The management session of the current launch can be called off from any thread: by a
// disconnect, a stop or a kill of OpenVPN. A monitor waiting for the port, for the peer's
// greeting or for its next line then ends at once, whoever is (or is not) at the other end.
#include <chrono>

namespace qc::platform {
class TcpConnection;
}

namespace qcs::helpers {

// A launch begins a new session, not called off (unless the service stops).
void BeginManagementSession();
void CallOffManagementSession();
bool ManagementSessionCalledOff();
// The service stops: the session is called off for good, and its end leaves the connection
// state and the metrics as they are (the next start cleans up).
void StopManagementSessions();
bool ManagementSessionsStopped();
// Sleeps up to `limit`; true when the session was called off (at once, however long is left).
bool SleepUnlessCalledOff(std::chrono::milliseconds limit);

// While attached, calling the session off shuts the connection down. Attach is false (and
// attaches nothing) when the session is already called off.
bool AttachManagementConnection(qc::platform::TcpConnection& conn);
void DetachManagementConnection();

}  // namespace qcs::helpers
