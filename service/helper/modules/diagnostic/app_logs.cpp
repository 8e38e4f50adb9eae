// The application's folders in the bundle: its data folder with both services' logs, and the
// desktop UI's log folder once more at the top. They are the logged-on user's: packed only for
// that user or a privileged caller, and read with the caller's rights.
#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "common/base/text.h"
#include "common/helpers/log.h"
#include "common/helpers/user_resolution.h"
#include "common/platform/build_target.h"
#include "helper/helpers/program.h"
#include "helper/modules/diagnostic/collectors.h"

namespace qch::modules {

using qc::helpers::logger;

namespace {

// The desktop UI's log folder, inside the roaming product folder:
// "<home>\AppData\Roaming\Quelvar Connect\logs".
constexpr std::string_view ElectronLogFolderName = "logs";

std::string GetElectronLogDirectory() {
  return qc::helpers::RoamingFolder(helpers::Users().GetUserHomeDir()) + std::string(ElectronLogFolderName);
}

// Whether two account names (without a domain) name the same account: Windows ignores letter
// case in them, POSIX does not.
bool SameAccountName(std::string_view a, std::string_view b) {
  if (qc::platform::BuildOS != "windows") return a == b;
  return qc::text::EqualFold(a, b);
}

// Lists the errors of one folder in the log under `code`; the bundle goes on with what was packed.
bool Reported(const std::vector<qc::Error>& errors, std::string_view code) {
  if (errors.empty()) return true;
  std::string list;
  for (const qc::Error& error : errors) list += (list.empty() ? "" : " ") + error.text;
  logger().Error(std::string(code), "[" + list + "]");
  return false;
}

// The folder's tree into the bundle; false when the archive broke.
qc::Result<bool> PackFolder(BundleWriter& bundle, const qc::Result<qc::platform::Folder>& folder,
                            std::string_view code) {
  if (!folder) {
    logger().Error("110010", folder.error().text);
    return Reported({folder.error()}, code);
  }
  auto errors = bundle.AddTree(*folder);
  if (!errors) return qc::Fail(errors.error());
  return Reported(*errors, code);
}

}  // namespace

bool MayCollectUserFolders(const qc::platform::PeerProcess& caller, std::string_view user) {
  if (caller.privileged) return true;
  const std::string_view account = caller.account;
  const std::size_t slash = account.rfind('\\');  // "DOMAIN\name" on Windows
  return SameAccountName(slash == std::string_view::npos ? account : account.substr(slash + 1), user);
}

AppLogSource FindAppLogSource() {
  return {helpers::Users().GetSystemUsername().name, helpers::Users().GetUserHomeDir(),
          helpers::Users().GetAppDataLocation(), GetElectronLogDirectory()};
}

qc::Status PackAppLogFiles(BundleWriter& bundle, const qc::platform::PeerProcess& caller,
                           const AppLogSource& source) {
  if (!MayCollectUserFolders(caller, source.user)) {
    logger().Info(fmt::format("The folders of {} are not packed for {}", source.user, caller.account));
    return {};
  }
  // Below the user's profile, which the user can change all through: reached without following
  // links, the UI's folder through the one holding it.
  auto appFolder = qc::platform::Folder::Open(source.homeDir, qc::helpers::RoamingRelative);
  auto electronFolder = appFolder ? appFolder->Sub(ElectronLogFolderName)
                                  : qc::Result<qc::platform::Folder>(qc::Fail(appFolder.error()));
  // The UI's own log folder first: at the top, its files are the ones support looks for.
  logger().Info(fmt::format("Application electron folder({}) is packed", source.electron));
  auto electronPacked = PackFolder(bundle, electronFolder, "91011");
  if (!electronPacked) return qc::Fail(electronPacked.error());
  logger().Info(fmt::format("Application tmp folder({}) is packed", source.appData));
  auto appPacked = PackFolder(bundle, appFolder, "91010");
  if (!appPacked) return qc::Fail(appPacked.error());
  if (*appPacked && *electronPacked) logger().Info("Folder copied successfully!");
  return {};
}

}  // namespace qch::modules
