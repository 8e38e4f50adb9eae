#include "service/modules/openvpn/openvpn.h"

#include <chrono>
#include <thread>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "common/platform/net.h"
#include "service/config/constants/constants.h"
#include "service/helpers/openvpn_process.h"
#include "service/helpers/program.h"
#include "service/models/connection_state.h"
#include "service/modules/openvpn/network_tuning.h"
#include "service/modules/state/state.h"

namespace qcs::modules {

using helpers::ExecuteCommand;
using qc::helpers::logger;
using qc::helpers::Sprint;
using helpers::KillOpenVPNProcess;

namespace {
// The flush's own limit and some room for the lane to pick it up.
constexpr std::chrono::seconds kFlushWait{7};
// Get-NetIPInterface and Set-NetIPInterface over every interface take seconds on a busy
// machine; past this a shift is stuck, and a stuck shift must not hold the lane for good.
constexpr std::chrono::seconds kMetricCommandLimit{60};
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

void SetInterfaceMetric(bool up) {
  auto shifted =
      ExecuteCommand(qc::text::Fill(qc::commands::MetricShiftFormat, {up ? "+" : "-"}), "", kMetricCommandLimit);
  if (shifted) return;
  if (up) logger().Error(62011, Sprint("increase interface metrics command execution error", shifted.error()));
  else logger().Error(62013, Sprint("decrease interface metrics command execution error", shifted.error()));
}

void SetTapPriority() {
  if (auto tap = ExecuteCommand(qc::commands::TapPriority, "", kMetricCommandLimit); !tap)
    logger().Error(62012, Sprint("set priority interface metric command execution error", tap.error()));
}

void FlushDNS() {
  auto flushed = ExecuteCommand(qc::commands::FlushDNS, "", std::chrono::seconds(5));
  if (!flushed) {
    logger().Error(62014, Sprint("flush dns command execution error", flushed.error()));
    return;
  }
  logger().Info("Dns flush completed");
}

}  // namespace qcs::modules
