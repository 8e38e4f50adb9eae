#pragma once
// Where the running program lives.
#include <string>

#include "common/base/error.h"

namespace qc::platform {

// The native path of the running executable.
Result<std::string> ExecutablePath();
// The native path of the folder holding it.
Result<std::string> ExecutableFolder();

}  // namespace qc::platform
