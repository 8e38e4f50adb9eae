#pragma once
// One diagnostic collection's snapshots, held in memory until they are packed: nothing of them
// lands on disk where another user could read it. And the folder the bundle goes to: inside the
// folder the user picked, reached from its drive without following a link.
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/platform/files.h"

namespace qch::helpers {

inline constexpr std::string_view StagingFolderName = "Quelvar_Connect_Diagnostic_Logs";

struct Snapshot {
  std::string name;
  std::string content;
};

class Staging {
 public:
  // Stores the snapshot `name`, replacing one of the same name.
  void Put(std::string_view name, std::string content);
  // In the order they were first stored.
  const std::vector<Snapshot>& Snapshots() const { return snapshots_; }

 private:
  std::vector<Snapshot> snapshots_;
};

// "X:\..." or "X:/...": a folder on a drive. Relative paths would land in the service's working
// folder, and UNC paths would make the machine account connect to another host.
bool IsDrivePath(std::string_view path);

// The bundle's folder "Quelvar_Connect_Diagnostic_Logs" inside the picked folder, made (0700)
// when missing. Every step from the drive on is opened without following a link, and a "." or
// ".." step is refused, so the folder lies where its path says. Run it with the caller's rights:
// the folder is then made only where the caller could make it. 110004 on failure.
qc::Result<qc::platform::Folder> OpenBundleFolder(std::string_view picked);

// Stores `content` as the snapshot `name`; "File(<name>) saved" is logged.
qc::Status SaveToFile(Staging& staging, std::string_view name, std::string_view content);

}  // namespace qch::helpers
