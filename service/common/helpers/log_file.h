#pragma once
#include <string_view>

namespace qc::helpers {

// First step of every process: development mode logs to standard error; production mode logs to
// the rotating file `file_name` in the logged-on user's roaming product folder.
void LogFileInit(std::string_view file_name);

}  // namespace qc::helpers
