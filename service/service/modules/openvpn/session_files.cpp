#include "service/modules/openvpn/session_files.h"

#include "common/helpers/log.h"
#include "common/helpers/programdata_config.h"
#include "common/helpers/user_resolution.h"
#include "common/platform/files.h"

namespace qcs::modules {

namespace {

constexpr const char* kSessionFolder = "\\session";
constexpr unsigned kOwnerOnly = 0600;
constexpr const char* kStopping = "the service is stopping";

qc::Result<std::string> FolderPath() {
  auto folder = qc::helpers::ProtectedFolder();
  if (!folder) return qc::Fail(folder.error());
  return *folder + kSessionFolder;
}

}  // namespace

void RemoveSessionFiles() {
  auto folder = FolderPath();
  if (!folder) return;
  if (auto removed = qc::platform::RemoveTree(*folder); !removed)
    qc::helpers::logger().Error(62003, qc::helpers::Sprint("session files could not be removed", removed.error()));
}

qc::Result<SessionFiles> SessionFolder::Create() {
  std::lock_guard lock(mutex_);
  if (closed_) return qc::Fail(kStopping);
  RemoveSessionFiles();
  auto folder = FolderPath();
  if (!folder) return qc::Fail(folder.error());
  if (auto made = qc::platform::MakeProtectedFolder(*folder); !made) return qc::Fail(made.error());
  return SessionFiles{.profile = *folder + "\\connect.ovpn",
                      .credentials = *folder + "\\" + qc::helpers::RandomString(10),
                      .managementPassword = *folder + "\\management.pw",
                      .password = qc::helpers::RandomString(32)};
}

qc::Status SessionFolder::Write(const std::string& path, std::string_view content) {
  std::lock_guard lock(mutex_);
  if (closed_) return qc::Fail(kStopping);
  auto file = qc::platform::CreateExclusive(path, kOwnerOnly);
  if (!file) return qc::Fail(file.error());
  if (auto written = file->WriteAll(content); !written) return written;
  return file->Close();
}

qc::Status SessionFolder::RemoveCredentials(const SessionFiles& files) {
  std::lock_guard lock(mutex_);
  if (closed_) return {};  // the stop has removed everything
  // Gone already is fine: a session that ended early took its files with it.
  return qc::platform::RemoveTree(files.credentials);
}

void SessionFolder::Remove() {
  std::lock_guard lock(mutex_);
  RemoveSessionFiles();
}

void SessionFolder::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  RemoveSessionFiles();
}

}  // namespace qcs::modules
