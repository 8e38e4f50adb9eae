#pragma once
// The folder the bundle goes to: inside the folder the user picked, reached from its drive
// without following a link.
#include <string_view>

#include "common/base/error.h"
#include "common/platform/files.h"

namespace qch::modules {

inline constexpr std::string_view StagingFolderName = "Quelvar_Connect_Diagnostic_Logs";

// The bundle's folder "Quelvar_Connect_Diagnostic_Logs" inside the picked folder, made (0700)
// when missing. Every step from the drive on is opened without following a link, and a "." or
// ".." step is refused, so the folder lies where its path says. Run it with the caller's rights:
// the folder is then made only where the caller could make it. 110004 on failure.
qc::Result<qc::platform::Folder> OpenBundleFolder(std::string_view picked);

}  // namespace qch::modules
