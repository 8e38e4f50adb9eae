#pragma once
// The operating system as the device answer describes it.
#include <map>
#include <string>

#include "common/base/error.h"

namespace qcs::helpers {

// The build platform's name in title case: "Windows", "Linux".
std::string OSTitle();

// {"hostname", "os", "version"}. Fails only when the host name cannot be read.
qc::Result<std::map<std::string, std::string>> GetSystemInfo();

// The operating system's version number, from the WindowsVersion query.
qc::Result<std::string> getWindowsVersion();

}  // namespace qcs::helpers
