/*
 * Runs one external command to end OpenVPN and reports nothing back, so EndOpenVPNProcesses probes
 * the management port itself.
 */
#include "service/modules/openvpn/openvpn_kill.h"

#include <chrono>

#include "common/constants/commands.h"
#include "service/helpers/program.h"

namespace qcs::modules {

void KillOpenVPNProcess() {
  (void)helpers::ExecuteCommand(qc::commands::KillOpenVPN, qc::commands::OpenVPNFolder, std::chrono::seconds(5));
}

}  // namespace qcs::modules
