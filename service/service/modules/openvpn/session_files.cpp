/*
 * Hands out, fills and removes the files of one session, with every public function holding the
 * same mutex. NewSessionFiles must run before WriteSessionFile, because it empties and remakes the
 * folder the returned paths lie in; it only names the files, and each one comes into being when it
 * is written. CloseSessionFilesForStop sets a flag that nothing here clears, after which both of
 * those functions fail while removing credentials still reports success.
 */
#include "service/modules/openvpn/session_files.h"

#include <mutex>

#include "common/helpers/log.h"
#include "common/helpers/programdata_config.h"
#include "common/helpers/user_resolution.h"
#include "common/platform/files.h"

namespace qcs::modules {

namespace {

constexpr const char* kSessionFolder = "\\session";
constexpr unsigned kOwnerOnly = 0600;

std::mutex mutex;  // writing and removing exclude each other, so a stop cannot be overtaken
bool stopping = false;

qc::Result<std::string> SessionFolder() {
  auto folder = qc::helpers::ProtectedFolder();
  if (!folder) return qc::Fail(folder.error());
  return *folder + kSessionFolder;
}

// The caller must hold the mutex already: std::mutex is not recursive, so locking here would hang
// every function that calls this. A failed removal is logged and not returned, so callers carry
// on.
void RemoveLocked() {
  auto folder = SessionFolder();
  if (!folder) return;
  if (auto removed = qc::platform::RemoveTree(*folder); !removed)
    qc::helpers::logger().Error(62003, qc::helpers::Sprint("session files could not be removed", removed.error()));
}

}  // namespace

qc::Result<SessionFiles> NewSessionFiles() {
  std::lock_guard lock(mutex);
  if (stopping) return qc::Fail("the service is stopping");
  RemoveLocked();
  auto folder = SessionFolder();
  if (!folder) return qc::Fail(folder.error());
  if (auto made = qc::platform::MakeProtectedFolder(*folder); !made) return qc::Fail(made.error());
  // The credentials file gets a random name per session, while the other two names stay fixed.
  return SessionFiles{.profile = *folder + "\\connect.ovpn",
                      .credentials = *folder + "\\" + qc::helpers::RandomString(10),
                      .managementPassword = *folder + "\\management.pw",
                      .password = qc::helpers::RandomString(32)};
}

qc::Status WriteSessionFile(const std::string& path, std::string_view content) {
  std::lock_guard lock(mutex);
  if (stopping) return qc::Fail("the service is stopping");
  auto file = qc::platform::CreateExclusive(path, kOwnerOnly);
  if (!file) return qc::Fail(file.error());
  if (auto written = file->WriteAll(content); !written) return written;
  // The status of the close is the result, so an error that shows up only then still reaches the
  // caller.
  return file->Close();
}

qc::Status RemoveCredentials(const SessionFiles& files) {
  std::lock_guard lock(mutex);
  if (stopping) return {};  // the stop has removed everything
  // Gone already is fine: a session that ended early took its files with it.
  return qc::platform::RemoveTree(files.credentials);
}

void RemoveSessionFiles() {
  std::lock_guard lock(mutex);
  RemoveLocked();
}

void CloseSessionFilesForStop() {
  std::lock_guard lock(mutex);
  stopping = true;
  RemoveLocked();
}

}  // namespace qcs::modules
