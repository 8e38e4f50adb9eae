#include "service/controllers/device/device.h"

#include "common/helpers/log.h"
#include "common/http/envelope.h"
#include "service/modules/device/device.h"

namespace qcs::controllers::device {

using qc::helpers::logger;
using qc::http::ResponseBuilder;

void GetDeviceInfo(qc::http::Context& c) {
  auto info = modules::GetDeviceInfo();
  if (!info) {
    logger().Error("50003", info.error().text);
    ResponseBuilder(c, 500, false, {"50003", "Device info retrieval has failed."});
    return;
  }
  // The map is ordered by key bytes, so the answer lists the keys in that order too.
  qc::helpers::Json data = qc::helpers::Json::object();
  for (const auto& [key, value] : *info) data[key] = value;
  logger().Info("50002", "Device info retrieval has been successful.");
  ResponseBuilder(c, 200, true, {"50002", "Device info retrieval has been successful."}, data);
}

}  // namespace qcs::controllers::device
