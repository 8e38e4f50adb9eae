#pragma once
// The commands that tune the host's network for the tunnel, each with a time limit; the session
// work goes through network_tuning.h, which runs each kind on a worker of its own.

namespace qcs::modules {

// Raise (true): every other interface's metric +2; lower: -2.
void SetInterfaceMetric(bool up);
// The TAP adapter's metric to 1.
void SetTapPriority();
void FlushDNS();

}  // namespace qcs::modules
