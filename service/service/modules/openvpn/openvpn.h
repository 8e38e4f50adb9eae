#pragma once
// OpenVPN processes, disconnect and the network tuning that follows the tunnel.
#include "common/base/error.h"

namespace qcs::modules {

// Ends the session: kill, make sure the management port is gone, "DISCONNECTED", lower the
// metrics if a session raised them and flush DNS. Always succeeds.
qc::Status DisconnectFromOpenVPN();

// The commands themselves, each with a time limit; the session work goes through
// network_tuning.h, which runs each kind on a worker of its own. Raise (true): every other
// interface's metric +2; lower: -2. The TAP priority sets the TAP adapter's metric to 1.
void SetInterfaceMetric(bool up);
void SetTapPriority();
void FlushDNS();

}  // namespace qcs::modules
