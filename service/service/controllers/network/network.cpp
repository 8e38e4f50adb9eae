/*
 * Turns the network module's results for the TAP adapter into HTTP answers. When the module
 * reports an error, its text goes to the log only, while the client gets a fixed message, status
 * 500 and a false result in the data.
 */
#include "service/controllers/network/network.h"

#include "common/helpers/log.h"
#include "common/http/envelope.h"
#include "service/models/tap_interface_response.h"
#include "service/modules/network/network.h"

namespace qcs::controllers::network {

using qc::helpers::logger;
using qc::http::ResponseBuilder;

// A check that finds no adapter still succeeds: the finding travels in results.success.
void Check(qc::http::Context& c) {
  auto present = modules::CheckTapInterface();
  if (!present) {
    logger().Error("30001", present.error().text);
    ResponseBuilder(c, 500, false, {"30001", "TapInterface check has failed."}, models::ToJson(models::TapInterfaceResponse{false}));
    return;
  }
  logger().Info("30000", "Tap interface check has been successful.");
  ResponseBuilder(c, 200, true, {"30000", "Tap interface check has been successful."},
                  models::ToJson(models::TapInterfaceResponse{*present}));
}

// Only success or failure of the installation is looked at, so the data holds a fixed true or
// false, unlike the check, which passes on the value it found.
void Install(qc::http::Context& c) {
  auto installed = modules::InstallTapInterface();
  if (!installed) {
    logger().Error("30003", installed.error().text);
    ResponseBuilder(c, 500, false, {"30003", "TapInterface installation has failed."},
                    models::ToJson(models::TapInterfaceResponse{false}));
    return;
  }
  logger().Info("30002", "TapInterface installation has been successful.");
  ResponseBuilder(c, 200, true, {"30002", "TapInterface installation has been successful."},
                  models::ToJson(models::TapInterfaceResponse{true}));
}

}  // namespace qcs::controllers::network
