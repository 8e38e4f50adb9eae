#include "helper/router.h"

#include "common/constants/services.h"
#include "common/middleware/chain.h"
#include "common/middleware/timeout.h"
#include "helper/config/constants/constants.h"
#include "helper/controllers/connectService/connect_service.h"
#include "helper/controllers/diagnostic/diagnostic.h"
#include "helper/controllers/general/general.h"
#include "helper/controllers/updater/updater.h"

namespace qch::router {

using qc::http::Runs;

// Every route but the welcome runs commands or waits on the connection service, so they run on
// the worker pool.
void Setup(qc::http::Engine& engine, std::optional<std::string> caller_folder) {
  qc::middleware::UseStandardChain(engine, constants::PortNumber, std::move(caller_folder));

  auto& routes = engine.root();  // all on the engine itself, no groups
  routes.GET("/", controllers::general::Welcome, Runs::kInline);
  routes.GET("/kill-service", controllers::connectService::KillService);
  routes.GET("/unload-service", controllers::connectService::UnloadService);
  routes.GET("/load-service", controllers::connectService::LoadService);
  routes.GET(qc::services::HelperRestartServiceRoute, controllers::general::Restart);
  // No time limit: the answer waits for the installer.
  routes.POST("/update-app", controllers::updater::UpdateNewVersion);
  // The answer comes within the limit; a longer collection still finishes its bundle.
  routes.POST("/log/collect", qc::middleware::Timeout(constants::LogCollectTimeout, controllers::diagnostic::GetCollectLogs));
}

}  // namespace qch::router
