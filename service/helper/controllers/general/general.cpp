#include "helper/controllers/general/general.h"

#include <fmt/format.h>

#include "common/helpers/log.h"
#include "common/http/envelope.h"
#include "helper/config/constants/constants.h"
#include "helper/modules/general/general.h"

namespace qch::controllers::general {

using qc::helpers::logger;

void Welcome(qc::http::Context& c) {
  std::string text = fmt::format("Welcome to Helper Service({})", constants::VERSION);
  logger().Info("100000", text);
  qc::http::ResponseBuilder(c, 200, true, {"100000", text});
}

void Restart(qc::http::Context& c) {
  // Without the connection service's own word that the VPN is down it is not restarted.
  if (auto dropped = modules::DisconnectAllVPNFromBackground(); !dropped) {
    logger().Error("100002", dropped.error().text);
    return qc::http::ResponseBuilder(c, 400, false, {"100002", "could not disconnect vpn from background service"});
  }
  if (auto restarted = modules::RestartService(); !restarted) {
    logger().Error("100002", restarted.error().text);
    return qc::http::ResponseBuilder(c, 400, false, {"100002", "could not restart service"});
  }
  logger().Info("100001", "services restarted");
  qc::http::ResponseBuilder(c, 200, true, {"100001", "services restarted"});
}

}  // namespace qch::controllers::general
