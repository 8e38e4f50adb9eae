#include "helper/modules/general/general.h"

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/constants/services.h"
#include "common/helpers/log.h"
#include "common/platform/http_client.h"
#include "helper/config/constants/constants.h"
#include "helper/helpers/program.h"
#include "helper/modules/connectService/connect_service.h"
#include "helper/modules/connectService/listener_check.h"

namespace qch::modules {

namespace cmd = qc::commands;
using qc::helpers::logger;
using qc::helpers::Sprint;

qc::Status DisconnectAllVPNFromBackground() {
  const qc::platform::HttpOptions limits{.connect_timeout = constants::DisconnectConnectTimeout,
                                         .total_timeout = constants::DisconnectTotalTimeout};
  auto answer = qc::platform::HttpGet(qc::services::ConnectRestartURL, limits);
  if (!answer) {
    logger().Error("110003", Sprint("request error", answer.error()));
    return std::unexpected(answer.error());
  }
  switch (answer->status) {
    case 200:
    case 201:
      return {};
    case 401:
      return qc::Fail("Unauthorized");
    case 404:
      return qc::Fail("User not found");
    case 500:
      return qc::Fail("Cloud Internal server error");
    default:
      return qc::Fail("Error occured");
  }
}

qc::Status RestartService() {
  // Must come before the kill: a list taken later could miss the old process while it is still
  // ending.
  const std::vector<uint32_t> replaced = ConnectServiceListenerPids();
  (void)helpers::ExecuteCommand(cmd::KillConnectService, "", qc::helpers::NoTimeout);
  auto started = helpers::ExecuteCommand(qc::text::Fill(cmd::ServiceVerbFormat, {cmd::ConnectServiceExe, "start"}),
                                         ConnectServiceFolder(), qc::helpers::NoTimeout);
  if (!started) {
    logger().Error("110001", started.error().text);
    return std::unexpected(started.error());
  }
  // The start verb's result does not prove that the service runs, so the listener decides.
  if (auto ours = CheckConnectServiceListener(replaced); !ours) {
    logger().Error("110001", ours.error().text);
    return ours;
  }
  return {};
}

}  // namespace qch::modules
