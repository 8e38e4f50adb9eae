#include "service/modules/systemUserState/system_user_state.h"

#include <fmt/format.h>

#include <thread>

#include "common/constants/commands.h"
#include "common/constants/services.h"
#include "common/helpers/log.h"
#include "service/config/constants/constants.h"
#include "service/helpers/program.h"

namespace qcs::modules {

using helpers::ExecuteCommand;
using qc::helpers::logger;
using qc::helpers::NoTimeout;
using qc::helpers::Sprint;

qc::platform::HttpOptions RestartRequestOptions() {
  qc::platform::HttpOptions options;
  options.connect_timeout = RestartRequestConnectLimit;
  options.total_timeout = RestartRequestTotalLimit;
  return options;
}

std::string getUserName() {
  auto output = ExecuteCommand(qc::commands::LoggedOnUser, "", NoTimeout);
  if (!output) {
    logger().Error(12004, Sprint("system username cold not be retrieved", output.error()));
    return "";
  }
  // "DOMAIN\name": the piece between the first backslash and the next one (or the end).
  const std::string& text = *output;
  size_t first = text.find('\\');
  if (first == std::string::npos) return text;
  size_t next = text.find('\\', first + 1);
  return text.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1);
}

void UserWatch::Pass() const {
  const std::string userName = getUserName();
  const std::string again = getUserName();
  // Both reads must name someone: a failed or empty read counts as nobody, and asking for a
  // restart then would drop the user's VPN connection for nothing.
  if (userName.empty() || again.empty() || again == currentUser_) return;

  auto answer = qc::platform::HttpGet(endpoint_, options_);
  if (!answer) {
    logger().Error(12001, Sprint("Error making request", answer.error()));
    return;
  }
  logger().Info(12003, fmt::format("Restart requested: {} {}", answer->status,
                                   answer->Header("Content-Type").value_or("")));
}

void ChangeUserRestartService() {
  const UserWatch watch(getUserName(), std::string(qc::services::HelperRestartServiceURL), RestartRequestOptions());
  for (;;) {
    watch.Pass();
    std::this_thread::sleep_for(UserWatchInterval);
  }
}

}  // namespace qcs::modules
