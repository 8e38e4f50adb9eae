#pragma once
// The interface metrics and the DNS cache follow the tunnel. The work runs on one worker, in the
// order it was asked for, and requests that pile up merge: a flood of CONNECTED lines costs one
// raise and a flush, never a thread or a command each. The metrics are raised once while a
// session is up and lowered once after it; a record in the protected folder says they are
// raised, so a start after a crash can lower them.
#include <chrono>

namespace qcs::modules {

// The tunnel is up: raise the metrics unless they are, then flush DNS.
void TunnelUp();
// The session is over: lower the metrics if they are raised.
void TunnelDown();
// Flush DNS after what is already asked for.
void RequestDNSFlush();
// Waits until everything asked for so far is done; false when `limit` passed first.
bool WaitForNetworkTuning(std::chrono::milliseconds limit);

// At start: metrics left raised by an earlier run are lowered.
void RestoreMetricsLeftRaised();

// For tests: forgets whether the metrics are raised (the record stays as it is).
void ResetNetworkTuningForTesting();

}  // namespace qcs::modules
