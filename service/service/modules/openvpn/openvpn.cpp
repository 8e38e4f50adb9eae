#include "modules/openvpn/openvpn.h"

#include <chrono>

#include "constants/commands.h"
#include "helpers/exec.h"

namespace qcs::modules {

void KillOpenVPNProcess() {
  (void)qc::helpers::ExecuteCommand(qc::commands::KillOpenVPN, qc::commands::OpenVPNFolder, std::chrono::seconds(5));
}

}  // namespace qcs::modules
