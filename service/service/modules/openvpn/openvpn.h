#pragma once
// OpenVPN processes, disconnect and the network tuning that follows the tunnel.
#include "common/base/error.h"

namespace qcs::modules {

// Ends the session: kill, make sure the management port is gone, "DISCONNECTED", lower the
// metrics if a session raised them and flush DNS. Always succeeds.
qc::Status DisconnectFromOpenVPN();

// The commands themselves; the session work goes through network_tuning.h, which runs them in
// order on one worker. Raise (true): every other interface's metric +2, then the TAP adapter's to 1.
// Lower: -2.
void SetInterfaceMetric(bool up);
void FlushDNS();

}  // namespace qcs::modules
