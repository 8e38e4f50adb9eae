#pragma once
// What one launch hands to OpenVPN by path, kept in the service's protected folder, where no
// other user can swap, link or read it: the checked profile, the credentials and the management
// password. Each is created anew (never opened where something stands already) and removed on
// every way out of the session; a stop removes them too, and for good: nothing is written after.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/platform/files.h"

namespace qcs::modules {

struct SessionFiles {
  std::string profile;             // the profile as checked
  std::string credentials;         // user name, line feed, password
  std::string managementPassword;  // the file OpenVPN reads its management password from
  std::string password;            // that password, for the monitor to answer the prompt with
};

// The session folder as one session uses it. Writing and removing exclude each other, so a stop
// cannot be overtaken by a write of the launch it interrupts.
class SessionFolder {
 public:
  // Names the files of the session (and its password) in a fresh folder; what an earlier
  // session left is removed first.
  qc::Result<SessionFiles> Create();
  // Creates one of them (a path Create gave) with `content`, owner-only, inside the held folder.
  qc::Status Write(const std::string& path, std::string_view content);
  qc::Status RemoveCredentials(const SessionFiles& files);
  void Remove();
  // The service is stopping: removes them and refuses to write any again.
  void Close();

 private:
  // The file's name inside the held session folder, when `path` names one.
  qc::Result<std::string> NameOf(const std::string& path) const;
  void Drop();

  std::mutex mutex_;
  bool closed_ = false;
  // Held from Create until the files are removed; the run folder above it is held by it too.
  std::optional<qc::platform::Folder> session_;
};

// Removes whatever any session left (at the service's start).
void RemoveSessionFiles();

}  // namespace qcs::modules
