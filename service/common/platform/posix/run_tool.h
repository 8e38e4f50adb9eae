#pragma once
// Runs a system tool (not PowerShell) to its end: used by the service layer for systemctl.
#include <string>
#include <vector>

#include "common/base/error.h"

namespace qc::platform {

// Success on exit status 0; otherwise "exit status N" followed by what the tool wrote on stderr.
Status RunTool(const std::vector<std::string>& argv);

}  // namespace qc::platform
