#include "service/modules/openvpn/openvpn.h"

#include <chrono>
#include <thread>

#include "common/helpers/log.h"
#include "common/platform/net.h"
#include "service/config/constants/constants.h"
#include "service/models/connection_state.h"
#include "service/modules/openvpn/network_tuning.h"
#include "service/modules/openvpn/openvpn_kill.h"
#include "service/modules/state/state.h"

namespace qcs::modules {

using qc::helpers::logger;

namespace {
// The flush's own limit and some room for the lane to pick it up.
constexpr std::chrono::seconds kFlushWait{7};
}

void EndOpenVPNProcesses() {
  KillOpenVPNProcess();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto probe = qc::platform::TcpConnection::Connect(constants::ManagementHost, constants::ManagementPort,
                                                    std::chrono::seconds(3));
  if (probe) {
    (*probe)->Close();
    KillOpenVPNProcess();
    logger().Error(62009, "openvpn disconnect failed :7505 port still up. Tried to kill openvpn again");
  }
}

void SettleDisconnected() {
  ChangePublicIP(std::nullopt);
  ChangeLocalIP(std::nullopt);
  ChangeState(models::StateDisconnected);
  TunnelDown();  // in the background
  RequestDNSFlush();
  // The answer follows the flush; the flush has its own worker, so a metric command that hangs
  // does not hold the request.
  (void)WaitForDNSFlush(kFlushWait);
}

}  // namespace qcs::modules
