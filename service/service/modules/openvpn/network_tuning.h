#pragma once
// The interface metrics and the DNS cache follow the tunnel. The metric shifts, the TAP adapter's
// priority and the DNS flushes each run on a worker of their own, so none waits for another, and
// requests that pile up merge: a flood of CONNECTED lines costs one raise and a few flushes,
// never a thread or a command each. The metrics are raised once while a session is up and
// lowered once after it; a record in the protected folder says they are raised, so the next
// start lowers them after a crash or a stop.
#include <chrono>

namespace qcs::modules {

// The tunnel is up: raise the metrics unless they are, then flush DNS.
void TunnelUp();
// The session is over: lower the metrics if they are raised.
void TunnelDown();
// Flush DNS after what is already asked for.
void RequestDNSFlush();
// Waits until the flushes asked for so far are done; false when `limit` passed first.
bool WaitForDNSFlush(std::chrono::milliseconds limit);
// Waits until everything asked for so far is done; false when `limit` passed first.
bool WaitForNetworkTuning(std::chrono::milliseconds limit);

// At start: metrics left raised by an earlier run are lowered.
void RestoreMetricsLeftRaised();

// The service stops: no shift is started any more, and one under way is waited for (up to
// `limit`, false when it passed), so the record tells the next start what to lower.
bool FreezeNetworkTuningForStop(std::chrono::milliseconds limit);

// For tests: forgets whether the metrics are raised and a stop (the record stays as it is).
void ResetNetworkTuningForTesting();

}  // namespace qcs::modules
