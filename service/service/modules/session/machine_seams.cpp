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
  return {std::make_unique<OpenVPNLaunch>(), std::make_unique<TcpManagementChannel>(), tuning};
}

}  // namespace qcs::modules
