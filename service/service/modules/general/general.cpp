#include "service/modules/general/general.h"

#include <string>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "service/helpers/program.h"

namespace qcs::modules {

using helpers::ExecuteCommand;
using qc::helpers::logger;
using qc::helpers::NoTimeout;
using qc::helpers::Sprint;
namespace cmd = qc::commands;

void InstallAndStartHelperService() {
  // Only the outcome counts: the query fails when no service of that name exists, whatever the
  // state of one that does.
  if (!ExecuteCommand(cmd::QueryHelperService, "", NoTimeout)) {
    logger().Info("-----", "Helper service not found. Installing...");

    auto disk = helpers::Users().GetSystemDiskName();
    if (!disk || disk->empty()) {
      // Without the disk there is no folder to run the verbs in.
      logger().Error(70006, Sprint("system disk name cold not be retrieved",
                                   disk ? qc::Error("empty disk name") : disk.error()));
      return;
    }
    const std::string servicePath = qc::text::Fill(cmd::HelperServiceFolderFormat, {*disk});

    auto installed = ExecuteCommand(qc::text::Fill(cmd::ServiceVerbFormat, {cmd::HelperServiceExe, "install"}),
                                    servicePath, NoTimeout);
    if (!installed) {
      logger().Error(21001, Sprint("Helper service install error", installed.error()));
      return;
    }
    auto started = ExecuteCommand(qc::text::Fill(cmd::ServiceVerbFormat, {cmd::HelperServiceExe, "start"}),
                                  servicePath, NoTimeout);
    if (!started) {
      logger().Error(21002, Sprint("Helper service start error", started.error()));
      return;
    }
  }
  logger().Info("-----", "Helper service is running");
}

}  // namespace qcs::modules
