#include "service/controllers/general/general.h"

#include <fmt/format.h>

#include "common/helpers/log.h"
#include "common/http/envelope.h"
#include "service/config/constants/constants.h"
#include "service/modules/state/state.h"

namespace qcs::controllers::general {

using qc::helpers::logger;

void Welcome(qc::http::Context& c) {
  std::string text = fmt::format("Welcome to Connect Service({})", constants::VERSION);
  logger().Info("20000", text);
  qc::http::ResponseBuilder(c, 200, true, {"20000", text});
}

}  // namespace qcs::controllers::general

namespace qcs::controllers::general {

void Restart(qc::http::Context& c, modules::SessionRegistry& sessions) {
  std::string state = modules::CurrentState().State;
  if (state == models::StateConnecting || state == models::StateConnected) sessions.Disconnect();
  logger().Info("20001", "Service has been successfully restarted.");
  qc::http::ResponseBuilder(c, 200, true, {"20001", "Service has been successfully restarted."});
}

}  // namespace qcs::controllers::general
