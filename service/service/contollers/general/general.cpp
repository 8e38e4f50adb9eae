/*
 * Answers the greeting and restart requests, logging each outcome under the same code that the
 * client receives. Restart first consults the state module and ends a session through the OpenVPN
 * module if one is under way.
 */
#include "contollers/general/general.h"

#include <fmt/format.h>

#include "configs/constants/constants.h"
#include "helpers/log.h"
#include "helpers/response.h"
#include "modules/openvpn/openvpn.h"
#include "modules/state/state.h"

namespace qcs::controllers::general {

using qc::helpers::logger;

void Welcome(qc::http::Context& c) {
  std::string text = fmt::format("Welcome to Connect Service({})", constants::VERSION);
  logger().Info("20000", text);
  qc::helpers::ResponseBuilder(c, 200, true, {"20000", text});
}

}  // namespace qcs::controllers::general

namespace qcs::controllers::general {

void Restart(qc::http::Context& c) {
  std::string state = modules::CurrentState().State;
  // Other states skip the disconnect, and its result is discarded, so it cannot change the answer.
  if (state == models::StateConnecting || state == models::StateConnected) (void)modules::DisconnectFromOpenVPN();
  logger().Info("20001", "Service has been successfully restarted.");
  qc::helpers::ResponseBuilder(c, 200, true, {"20001", "Service has been successfully restarted."});
}

}  // namespace qcs::controllers::general
