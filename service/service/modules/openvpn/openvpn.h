#pragma once
// The steps of a disconnect.

namespace qcs::modules {

// The disconnect's two halves, around the end of the session it calls off (SessionRegistry):
// kill, and kill again when the management port is still up a second later; then no
// addresses, "DISCONNECTED", the metrics lowered if they are raised, and DNS flushed.
void EndOpenVPNProcesses();
void SettleDisconnected();

}  // namespace qcs::modules
