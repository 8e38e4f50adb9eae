#include "helper/controllers/updater/updater.h"

#include "common/helpers/log.h"
#include "common/http/envelope.h"
#include "helper/modules/updater/updater.h"

namespace qch::controllers::updater {

using qc::helpers::logger;

void UpdateNewVersion(qc::http::Context& c) {
  logger().Info("Running update new version");
  // Holds the request until the installer has returned, however long that takes.
  const auto result = modules::UpdateNewVersion();
  if (result.error) {
    logger().Error(result.error->text);
    return qc::http::ResponseBuilder(c, 400, false,
                                     {result.code, "Installation file is corrupted update process aborted."});
  }
  logger().Info("UpdateInfo-01", "Update will start Please wait...");
  qc::http::ResponseBuilder(c, 200, true, {"UpdateInfo-01", "Update will start Please wait..."});
}

}  // namespace qch::controllers::updater
