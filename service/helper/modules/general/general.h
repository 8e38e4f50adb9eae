#pragma once
// Restarting the connection service: first it drops its VPN connection, then it is killed and
// started again through its own start verb.
#include "common/base/error.h"

namespace qch::modules {

// GET on the connection service's /restart; 200 and 201 are success, other statuses errors
// ("Unauthorized", "User not found", "Cloud Internal server error", "Error occured").
qc::Status DisconnectAllVPNFromBackground();

// Kills every process of the connection service, whether that works or not, then runs its start
// verb; succeeds once the new process, and no one else, listens on the service's port.
qc::Status RestartService();

}  // namespace qch::modules
