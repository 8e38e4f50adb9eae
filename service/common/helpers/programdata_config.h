#pragma once
// The machine-wide settings file "Quelvar Connect\config.json" under %ProgramData%, shared by both
// services. It only remembers the last resolved user name, so a start at boot can fall back on it.
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/platform/files.h"

namespace qc::helpers {

inline constexpr std::string_view ProgramDataVariable = "ProgramData";
inline constexpr std::string_view ProgramDataFolderName = "Quelvar Connect";
inline constexpr std::string_view LastLoggedInUserKey = "last_logged_in_user";

// Creates %ProgramData%\<folderName> with its parents, each protected from its creation (Users may
// read it; POSIX 0755) and each one found with other rights moved aside and made anew, reporting
// on standard output whether it already existed or was created.
Status CreateFolderUnderProgramData(std::string_view folderName);

// Sets one key of the settings file, keeping the others; creates folder and file (0644) if needed.
// A malformed file is reported and left untouched.
Status UpdateProgramDataConfigFile(std::string_view key, std::string_view value);

// The text stored under `key`; it may be empty.
Result<std::string> ReadProgramDataConfigJson(std::string_view key);

// "%ProgramData%\Quelvar Connect\run", the folder for the services' own working files, for the
// service's account alone, reached from ProgramData through held folders and held itself (see
// platform::Folder::MakeProtectedSub).
Result<platform::Folder> OpenProtectedFolder();
// Its path, for what can only take one; nobody but the service can change anything on the way.
Result<std::string> ProtectedFolder();

}  // namespace qc::helpers
