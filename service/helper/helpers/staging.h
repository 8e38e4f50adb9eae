#pragma once
// The staging folder of one diagnostic collection: "Quelvar_Connect_Diagnostic_Logs" inside the
// folder the user picked. The caller names that folder, so it is made and held open without
// following a link, and everything written into it goes through the held folder.
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/platform/files.h"

namespace qch::helpers {

inline constexpr std::string_view StagingFolderName = "Quelvar_Connect_Diagnostic_Logs";

struct Staging {
  qc::platform::Folder picked;
  qc::platform::Folder folder;
  qc::platform::FileIdentity identity;  // to recognise the folder when a copied tree holds it

  const std::string& Path() const { return folder.Path(); }
};

// "X:\..." or "X:/...": a folder on a drive. Relative paths would land in the service's working
// folder, and UNC paths would make the machine account connect to another host.
bool IsDrivePath(std::string_view path);

// Opens the picked folder as it stands and makes the staging folder inside it (0755) when missing;
// a link in its place is refused. 110004 on failure.
qc::Result<Staging> MakeStaging(std::string_view picked);

// Creates or empties the file `name` in the staging folder and writes `content` (0666).
// 110005 and 110006 on failure; "File(<name>) saved to <folder>" on success.
qc::Status SaveToFile(const Staging& staging, std::string_view name, std::string_view content);

}  // namespace qch::helpers
