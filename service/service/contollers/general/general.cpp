#include "contollers/general/general.h"

#include <fmt/format.h>

#include "configs/constants/constants.h"
#include "helpers/log.h"
#include "helpers/response.h"

namespace qcs::controllers::general {

using qc::helpers::logger;

void Welcome(qc::http::Context& c) {
  std::string text = fmt::format("Welcome to Connect Service({})", constants::VERSION);
  logger().Info("20000", text);
  qc::helpers::ResponseBuilder(c, 200, true, {"20000", text});
}

}  // namespace qcs::controllers::general
