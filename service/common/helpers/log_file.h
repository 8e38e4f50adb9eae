#pragma once
#include <string_view>

#include "common/helpers/user_resolution.h"

namespace qc::helpers {

// First step of every process: development mode logs to standard error; production mode logs to
// the rotating file `file_name` in the roaming product folder of the user `users` finds.
void LogFileInit(std::string_view file_name, const UserResolver& users);

}  // namespace qc::helpers
