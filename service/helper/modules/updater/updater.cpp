// The update procedure: verify the download, copy it where only the service can write, run it.
#include "helper/modules/updater/updater.h"

#include <fmt/format.h>

#include <mutex>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "common/helpers/programdata_config.h"
#include "common/platform/sha512.h"
#include "helper/config/endpoint/endpoint.h"
#include "helper/helpers/file_copy.h"
#include "helper/helpers/program.h"

namespace qch::modules {

using qc::helpers::logger;
using qc::platform::Folder;

namespace {

constexpr std::string_view UsernameNotFound = "System username not found update cancelled";
constexpr std::string_view DiskNotFound = "System disk name not found update cancelled";
constexpr std::string_view NotMatching = "Update informations is not match.";
constexpr std::string_view AlreadyRunning = "another update is still in progress";

// Two updates at once would share the updater folder and the installer copy: the second is
// refused at once. Waiting would hold its thread for as long as the installer runs, only to
// find the download gone.
std::mutex UpdateInProgress;

UpdateResult Failure(std::string_view code, qc::Error error) { return {std::string(code), std::move(error)}; }

// Copies the verified download into the protected folder, hashing the bytes on the way: the copy,
// which is what runs, must match the manifest as well, or the download changed since its check.
UpdateResult CopyInstaller(const Folder& updater, const models::LatestYaml& manifest, std::string& copyPath) {
  auto folder = qc::helpers::ProtectedFolder();
  if (!folder) return Failure("UpdateError-06", folder.error());
  copyPath = qc::platform::JoinName(*folder, InstallerCopyName);
  auto source = openDownloadedFile(updater, manifest.Path);
  if (!source) {
    logger().Error("110013", source.error().text);
    return Failure("UpdateError-06", source.error());
  }
  auto digest = qc::platform::Sha512::Start();
  if (!digest) return Failure("UpdateError-06", digest.error());
  const models::Files& entry = manifest.Files.front();  // the verdict before needed an entry
  // Only the service may run what it copies; nobody else needs to read it either. A download that
  // grew since its check is copied only as far as the size it was checked at.
  auto copied = helpers::CopyOpenFile(*source, copyPath, 0700, &*digest, static_cast<std::uint64_t>(entry.Size));
  if (!copied) return Failure("UpdateError-06", copied.error());
  auto sum = digest->Finish();
  if (!sum) return Failure("UpdateError-06", sum.error());
  if (qc::text::Base64Encode(*sum) != entry.Sha512 || static_cast<std::int64_t>(*copied) != entry.Size) {
    logger().Error("UpdateError-05", "Installation file changed after its check; the copy does not match the manifest.");
    return Failure("UpdateError-05", qc::Error(std::string(NotMatching)));
  }
  return {};
}

UpdateResult Update() {
  logger().Info("Update request received");
  const auto user = helpers::Users().GetSystemUsername();
  // "Default" is the profile template's folder, nobody's updater folder.
  if (user.error || user.name == qc::helpers::DefaultUsername) {
    logger().Error("UpdateError-02", UsernameNotFound);
    return Failure("UpdateError-02", qc::Error(std::string(UsernameNotFound)));
  }
  const auto disk = helpers::Users().GetSystemDiskName();
  if (!disk) {
    logger().Error("UpdateError-01", "");
    return Failure("UpdateError-01", qc::Error(std::string(DiskNotFound)));
  }

  const std::string home = fmt::format("{}:\\Users\\{}", *disk, user.name);
  const std::string url = std::string(endpoint::UpdateServer) + std::string(ManifestPath);
  // Everything below the profile is the user's to change: it is reached without following links.
  auto updater = Folder::Open(home, UpdaterFolderRelative);
  if (!updater) {
    logger().Error("UpdateError-03", updater.error().text);
    return Failure("UpdateError-03", updater.error());
  }
  const auto failed = [&](std::string_view code, qc::Error error, bool log = true) {
    CleanInstalationEnv(*updater);
    if (log) logger().Error(std::string(code), error.text);
    return Failure(code, std::move(error));
  };

  auto manifest = fetchLatestYaml(*updater, ManifestCopyName, url);
  if (!manifest) return failed("UpdateError-03", manifest.error());
  const std::string pendingPath = qc::platform::JoinName(updater->Path(), PendingFolderName);
  logger().Info("Pending Path: " + pendingPath);
  logger().Info("Updater Path: " + updater->Path());
  logger().Info("Latest.yaml: " + models::FormatRecord(*manifest));
  logger().Info("Downloaded File Name: " + manifest->Path);
  // The manifest names the installer inside the pending folder: a name, never a way out of it.
  if (!qc::platform::IsSingleName(manifest->Path))
    return failed("UpdateError-03", qc::Error("installation file name is not a plain file name: " + qc::text::Quote(manifest->Path)));

  auto secure = checkDownloadedFile(*updater, manifest->Path, *manifest);
  if (!secure) return failed("UpdateError-04", secure.error());
  if (!*secure) return failed("UpdateError-05", qc::Error(std::string(NotMatching)), false);

  std::string installer;
  if (auto copied = CopyInstaller(*updater, *manifest, installer); !copied.code.empty())
    return failed(copied.code, *copied.error, copied.code != "UpdateError-05");
  (void)updater->RemoveTree(PendingFolderName);

  const std::string installFolder = qc::helpers::InstallFolder(*disk);
  logger().Info("quelvar connect path: " + installFolder);
  const std::string command = qc::text::Fill(qc::commands::InstallerFormat, {installer, installFolder});
  if (auto ran = helpers::ExecuteCommand(command, "", qc::helpers::Unbounded, true); !ran)
    return failed("UpdateError-07", ran.error());
  logger().Info("Installation file finished.");
  return {};
}

}  // namespace

UpdateResult UpdateNewVersion() {
  std::unique_lock lock(UpdateInProgress, std::try_to_lock);
  if (!lock.owns_lock()) {
    // The installer in use by the update in progress cannot be opened for this one.
    logger().Error("UpdateError-04", AlreadyRunning);
    return Failure("UpdateError-04", qc::Error(std::string(AlreadyRunning)));
  }
  return Update();
}

void CleanInstalationEnv(const Folder& updater) {
  (void)updater.RemoveTree(PendingFolderName);
  (void)updater.RemoveFile(ManifestCopyName);
}

}  // namespace qch::modules
