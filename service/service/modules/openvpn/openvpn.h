#pragma once
// The steps of a disconnect and the network tuning that follows the tunnel.

namespace qcs::modules {

// The disconnect's two halves, around the end of the session it calls off (SessionRegistry):
// kill, and kill again when the management port is still up a second later; then no
// addresses, "DISCONNECTED", the metrics lowered if they are raised, and DNS flushed.
void EndOpenVPNProcesses();
void SettleDisconnected();

// The commands themselves, each with a time limit; the session work goes through
// network_tuning.h, which runs each kind on a worker of its own. Raise (true): every other
// interface's metric +2; lower: -2. The TAP priority sets the TAP adapter's metric to 1.
void SetInterfaceMetric(bool up);
void SetTapPriority();
void FlushDNS();

}  // namespace qcs::modules
