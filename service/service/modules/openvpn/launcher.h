#pragma once
// Starts OpenVPN for one connect request and reports what its first three seconds showed.
#include <string>

#include "common/base/error.h"

namespace qcs::modules {

// Writes the checked profile, the credential file and a management password into the service's
// own session folder (<ProgramData>\Quelvar Connect\run\session), a copy of the profile into the
// user's roaming folder for the user to read, starts OpenVPN through PowerShell with its output
// in the user's "last_connection.log", hands it to the management monitor, and after three
// seconds scans the output for authentication and verification failures. Errors only for the
// failures that stop the launch.
qc::Status ConnectToOpenVPN(const std::string& email, const std::string& password, const std::string& ovpn,
                            const std::string& token);

// A path as one single-quoted PowerShell argument keeps its quotes doubled.
std::string DoubleSingleQuotes(std::string_view path);

}  // namespace qcs::modules
