#include "service/helpers/openvpn_process.h"

#include <chrono>

#include "common/constants/commands.h"
#include "common/helpers/exec.h"

namespace qcs::helpers {

void KillOpenVPNProcess() {
  (void)qc::helpers::ExecuteCommand(qc::commands::KillOpenVPN, qc::commands::OpenVPNFolder, std::chrono::seconds(5));
}

}  // namespace qcs::helpers
