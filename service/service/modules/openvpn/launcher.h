#pragma once
// Starts OpenVPN for one connect request and reports what its first three seconds showed.
#include <string>

#include "common/base/error.h"

namespace qcs::modules {

// Writes the credential file and "connect.ovpn" into the user's roaming product folder, starts
// OpenVPN through PowerShell with its output in "last_connection.log", hands it to the
// management monitor, and after three seconds scans the output for authentication and
// verification failures. Errors only for the failures that stop the launch.
qc::Status ConnectToOpenVPN(const std::string& email, const std::string& password, const std::string& ovpn,
                            const std::string& token);

// A path as one single-quoted PowerShell argument keeps its quotes doubled.
std::string DoubleSingleQuotes(std::string_view path);

}  // namespace qcs::modules
