#pragma once
// Where a program the services start by bare name is found: in the system folder, never along
// the search path, whose folders an unprivileged user may be able to write.
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qc::platform::win {

// The system folder ("C:\Windows\System32").
Result<std::string> SystemFolder();

// The path of `name` below `systemFolder`: PowerShell lives in a folder of its own there,
// everything else directly in it. A name without an extension gets ".exe".
std::string SystemProgramPath(std::string_view systemFolder, std::string_view name);

}  // namespace qc::platform::win
