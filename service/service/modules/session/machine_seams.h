#pragma once
// The real side of a session's seams: OpenVPN started through PowerShell, its management port
// on localhost:7505, and the network tuning's lanes.
#include "service/modules/openvpn/session_seams.h"

namespace qcs::modules {

SessionSeams MachineSeams();

}  // namespace qcs::modules
