/*
 * Ends an OpenVPN session and runs the system commands that follow the tunnel. The disconnect sets
 * the connection state itself, then queues the metric and DNS work on the tuning worker, which
 * calls back into the two command functions here. Those only log a failure, so the worker records
 * the change as done either way.
 */
#include "service/modules/openvpn/openvpn.h"

#include <chrono>
#include <thread>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "common/platform/net.h"
#include "service/configs/constants/constants.h"
#include "service/helpers/openvpn_process.h"
#include "service/helpers/program.h"
#include "service/models/connection_state.h"
#include "service/modules/openvpn/network_tuning.h"
#include "service/modules/state/state.h"

namespace qcs::modules {

using helpers::ExecuteCommand;
using qc::helpers::logger;
using qc::helpers::NoTimeout;
using qc::helpers::Sprint;
using helpers::KillOpenVPNProcess;

namespace {
// Longer than the flush's own 5 seconds; metric commands have no limit, so they may still be
// running when the wait gives up.
constexpr std::chrono::seconds kTuningWait{15};
}

qc::Status DisconnectFromOpenVPN() {
  KillOpenVPNProcess();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A refused connection is the good outcome here; the pause before it gives the killed process
  // time to release the port.
  auto probe = qc::platform::TcpConnection::Connect(constants::ManagementHost, constants::ManagementPort,
                                                    std::chrono::seconds(3));
  if (probe) {
    (*probe)->Close();
    KillOpenVPNProcess();
    logger().Error(62009, "openvpn disconnect failed :7505 port still up. Tried to kill openvpn again");
  }
  ChangePublicIP(std::nullopt);
  ChangeLocalIP(std::nullopt);
  ChangeState(models::StateDisconnected);
  // Asked for before the flush, so a worker started here lowers raised metrics first.
  TunnelDown();
  RequestDNSFlush();
  // The answer follows the flush, as before; a command that hangs must not hold the request.
  (void)WaitForNetworkTuning(kTuningWait);
  return {};
}

void SetInterfaceMetric(bool up) {
  auto shifted = ExecuteCommand(qc::text::Fill(qc::commands::MetricShiftFormat, {up ? "+" : "-"}), "", NoTimeout);
  if (!up) {
    if (!shifted) logger().Error(62013, Sprint("decrease interface metrics command execution error", shifted.error()));
    return;
  }
  if (!shifted) logger().Error(62011, Sprint("increase interface metrics command execution error", shifted.error()));
  // Tried even when the shift above failed.
  if (auto tap = ExecuteCommand(qc::commands::TapPriority, "", NoTimeout); !tap)
    logger().Error(62012, Sprint("set priority interface metric command execution error", tap.error()));
}

void FlushDNS() {
  // Limited because later metric changes wait on the same worker.
  auto flushed = ExecuteCommand(qc::commands::FlushDNS, "", std::chrono::seconds(5));
  if (!flushed) {
    logger().Error(62014, Sprint("flush dns command execution error", flushed.error()));
    return;
  }
  logger().Info("Dns flush completed");
}

}  // namespace qcs::modules
