#include "service/modules/openvpn/session_files.h"

#include "common/helpers/log.h"
#include "common/helpers/programdata_config.h"
#include "common/helpers/user_resolution.h"

namespace qcs::modules {

namespace {

constexpr const char* kSessionFolder = "session";
constexpr unsigned kOwnerOnly = 0600;
constexpr const char* kStopping = "the service is stopping";

}  // namespace

void RemoveSessionFiles() {
  auto run = qc::helpers::OpenProtectedFolder();
  auto removed = run ? run->RemoveTree(kSessionFolder) : qc::Status(qc::Fail(run.error()));
  if (!removed)
    qc::helpers::logger().Error(62003, qc::helpers::Sprint("session files could not be removed", removed.error()));
}

qc::Result<SessionFiles> SessionFolder::Create() {
  std::lock_guard lock(mutex_);
  if (closed_) return qc::Fail(kStopping);
  Drop();
  auto run = qc::helpers::OpenProtectedFolder();
  if (!run) return qc::Fail(run.error());
  auto session = run->MakeProtectedSub(kSessionFolder, qc::platform::ProtectedReaders::kNone);
  if (!session) return qc::Fail(session.error());
  session_.emplace(std::move(*session));
  const std::string& folder = session_->Path();
  return SessionFiles{.profile = qc::platform::JoinName(folder, "connect.ovpn"),
                      .credentials = qc::platform::JoinName(folder, qc::helpers::RandomString(10)),
                      .managementPassword = qc::platform::JoinName(folder, "management.pw"),
                      .password = qc::helpers::RandomString(32)};
}

qc::Result<std::string> SessionFolder::NameOf(const std::string& path) const {
  if (!session_) return qc::Fail("no session folder");
  const std::string name = path.substr(path.find_last_of('\\') + 1);
  if (qc::platform::JoinName(session_->Path(), name) != path) return qc::Fail(path + ": not a session file");
  return name;
}

qc::Status SessionFolder::Write(const std::string& path, std::string_view content) {
  std::lock_guard lock(mutex_);
  if (closed_) return qc::Fail(kStopping);
  auto name = NameOf(path);
  if (!name) return qc::Fail(name.error());
  auto file = session_->OpenForWriting(*name, {.mode = kOwnerOnly, .exclusive = true});
  if (!file) return qc::Fail(file.error());
  if (auto written = file->WriteAll(content); !written) return written;
  return file->Close();
}

qc::Status SessionFolder::RemoveCredentials(const SessionFiles& files) {
  std::lock_guard lock(mutex_);
  if (closed_ || !session_) return {};  // the stop has removed everything
  auto name = NameOf(files.credentials);
  if (!name) return qc::Fail(name.error());
  // Gone already is fine: a session that ended early took its files with it.
  return session_->RemoveTree(*name);
}

// The folder is let go first: a folder held cannot be removed on Windows.
void SessionFolder::Drop() {
  session_.reset();
  RemoveSessionFiles();
}

void SessionFolder::Remove() {
  std::lock_guard lock(mutex_);
  Drop();
}

void SessionFolder::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  Drop();
}

}  // namespace qcs::modules
