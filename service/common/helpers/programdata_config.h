#pragma once
// The machine-wide settings file "Quelvar Connect\config.json" under %ProgramData%, shared by both
// services. It only remembers the last resolved user name, so a start at boot can fall back on it.
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qc::helpers {

inline constexpr std::string_view ProgramDataVariable = "ProgramData";
inline constexpr std::string_view ProgramDataFolderName = "Quelvar Connect";
inline constexpr std::string_view LastLoggedInUserKey = "last_logged_in_user";

// Creates %ProgramData%\<folderName> with its parents (0755), reporting on standard output whether
// it already existed or was created.
Status CreateFolderUnderProgramData(std::string_view folderName);

// Sets one key of the settings file, keeping the others; creates folder and file (0644) if needed.
// A malformed file is reported and left untouched.
Status UpdateProgramDataConfigFile(std::string_view key, std::string_view value);

// The text stored under `key`; it may be empty.
Result<std::string> ReadProgramDataConfigJson(std::string_view key);

// "%ProgramData%\Quelvar Connect\run", the folder for the services' own working files, made or
// taken over for the service's account alone (see platform::MakeProtectedFolder).
Result<std::string> ProtectedFolder();

}  // namespace qc::helpers
