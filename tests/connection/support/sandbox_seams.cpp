/*
 * Takes the machine's seams and replaces only the management channel, whose check here passes any
 * listener with own_account set; a fake server inside the test process therefore gets through, and
 * other accounts are refused.
 */
#include "connection/support/sandbox_seams.h"

#include "common/base/error.h"
#include "service/modules/openvpn/launcher.h"
#include "service/modules/openvpn/management_channel.h"
#include "service/modules/session/machine_seams.h"

namespace qc::testing {

qcs::modules::SessionSeams SandboxSeams() {
  qcs::modules::SessionSeams seams = qcs::modules::MachineSeams();
  seams.management = std::make_unique<qcs::modules::TcpManagementChannel>([](const platform::PeerProcess& listener) {
    return listener.own_account ? Status{} : Fail("the management port is held by another account");
  });
  return seams;
}

}  // namespace qc::testing
