#include "service/modules/openvpn/network_commands.h"

#include <chrono>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "service/helpers/program.h"

namespace qcs::modules {

using helpers::ExecuteCommand;
using qc::helpers::logger;
using qc::helpers::Sprint;

namespace {
// Get-NetIPInterface and Set-NetIPInterface over every interface take seconds on a busy
// machine; past this a shift is stuck, and a stuck shift must not hold the lane for good.
constexpr std::chrono::seconds kMetricCommandLimit{60};
}  // namespace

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
