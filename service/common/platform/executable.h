#pragma once
// Where the running program lives.
#include <string>

#include "common/base/error.h"

namespace qc::platform {

// The native path of the running executable.
Result<std::string> ExecutablePath();
// The native path of the folder holding it.
Result<std::string> ExecutableFolder();
// Makes the executable's folder the working folder (production: relative folders resolve
// against it, and the service manager would start us elsewhere). Best effort.
void ChangeToExecutableFolder();

}  // namespace qc::platform
