#pragma once
// The seams the service plugs in, for a management port that the test process serves itself
// (a fake OpenVPN): that listener is of the service's account but was not started by the
// launch, so only its program and account are asked of it.
#include "service/modules/openvpn/session_seams.h"

namespace qc::testing {

qcs::modules::SessionSeams SandboxSeams();

}  // namespace qc::testing
