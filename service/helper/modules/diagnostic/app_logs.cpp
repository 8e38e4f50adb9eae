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

// Below the user's profile, which the user can change all through: reached without following links.
constexpr std::string_view AppDataRelative = "AppData\\Roaming\\Quelvar Connect";
constexpr std::string_view ElectronLogRelative = "AppData\\Roaming\\Quelvar Connect\\logs";

// Copies one folder; its errors are listed in the log under `code`, and the bundle goes on
// with what could be copied.
bool CopyInto(const Staging& staging, std::string_view relative, std::string_view code) {
  std::vector<qc::Error> errors;
  auto source = qc::platform::Folder::Open(helpers::Users().GetUserHomeDir(), relative);
  if (source) {
    errors = helpers::CopyFolder(*source, staging.folder, staging);
  } else {
    logger().Error("110010", source.error().text);
    errors.push_back(source.error());
  }
  if (errors.empty()) return true;
  std::string list;
  for (const qc::Error& error : errors) list += (list.empty() ? "" : " ") + error.text;
  logger().Error(std::string(code), "[" + list + "]");
  return false;
}

}  // namespace

void CopyAppLogFiles(const Staging& staging) {
  const std::string appData = helpers::Users().GetAppDataLocation();
  const std::string electron = helpers::GetElectronLogDirectory();
  logger().Info(fmt::format("Application tmp folder({}) is moving to {}", appData, staging.Path()));
  const bool appDataCopied = CopyInto(staging, AppDataRelative, "91010");
  logger().Info(fmt::format("Application electron folder({}) is moving to {}", electron, staging.Path()));
  const bool electronCopied = CopyInto(staging, ElectronLogRelative, "91011");
  if (appDataCopied && electronCopied) logger().Info("Folder copied successfully!");
}

}  // namespace qch::modules
