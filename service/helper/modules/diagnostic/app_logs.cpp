// Copies of the application's folders in the bundle: its data folder with both services' logs,
// and the desktop UI's log folder once more at the top.
#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "common/helpers/log.h"
#include "helper/helpers/program.h"
#include "helper/helpers/utils.h"
#include "helper/modules/diagnostic/diagnostic.h"

namespace qch::modules {

using qc::helpers::logger;

namespace {

// Lists the errors of one copy in the log under `code`; the bundle goes on with what was copied.
bool Reported(std::vector<qc::Error> errors, std::string_view code) {
  if (errors.empty()) return true;
  std::string list;
  for (const qc::Error& error : errors) list += (list.empty() ? "" : " ") + error.text;
  logger().Error(std::string(code), "[" + list + "]");
  return false;
}

// The copy of a folder that could not be opened: its one error.
std::vector<qc::Error> Unopened(const qc::Error& error) {
  logger().Error("110010", error.text);
  return {error};
}

}  // namespace

void CopyAppLogFiles(const Staging& staging) {
  const std::string appData = helpers::Users().GetAppDataLocation();
  const std::string electron = helpers::GetElectronLogDirectory();
  // Below the user's profile, which the user can change all through: reached without following
  // links, the UI's folder through the one holding it.
  auto appFolder = qc::platform::Folder::Open(helpers::Users().GetUserHomeDir(), qc::helpers::RoamingRelative);
  logger().Info(fmt::format("Application tmp folder({}) is moving to {}", appData, staging.Path()));
  const bool appDataCopied = Reported(
      appFolder ? helpers::CopyFolder(*appFolder, staging.folder, staging) : Unopened(appFolder.error()), "91010");
  logger().Info(fmt::format("Application electron folder({}) is moving to {}", electron, staging.Path()));
  auto electronFolder = appFolder ? appFolder->Sub(helpers::ElectronLogFolderName) 
                                  : qc::Result<qc::platform::Folder>(qc::Fail(appFolder.error()));
  const bool electronCopied =
      Reported(electronFolder ? helpers::CopyFolder(*electronFolder, staging.folder, staging)
                              : Unopened(electronFolder.error()),
               "91011");
  if (appDataCopied && electronCopied) logger().Info("Folder copied successfully!");
}

}  // namespace qch::modules
