#include "service/modules/session/machine_seams.h"

#include "service/modules/openvpn/launcher.h"
#include "service/modules/openvpn/management_channel.h"
#include "service/modules/openvpn/network_tuning.h"

namespace qcs::modules {

namespace {

// The metrics are the machine's, so their tuning is shared by every session.
class NetworkTuningLanes : public TunnelTuning {
 public:
  void TunnelUp() override { modules::TunnelUp(); }
  void TunnelDown() override { modules::TunnelDown(); }
};

}  // namespace

SessionSeams MachineSeams() {
  static const auto tuning = std::make_shared<NetworkTuningLanes>();
  auto launched = std::make_shared<LaunchedProcesses>();
  return {std::make_unique<OpenVPNLaunch>(launched),
          std::make_unique<TcpManagementChannel>(
              [launched](const qc::platform::PeerProcess& listener) { return IsOfOurLaunch(listener, *launched); }),
          tuning};
}

}  // namespace qcs::modules
