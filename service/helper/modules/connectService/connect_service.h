#pragma once
// Stopping, unloading and loading the connection service through its own "-service" verbs.
#include <string>

#include "common/base/error.h"

namespace qch::modules {

// The folder of the connection service's executable on the system disk (drive C when the disk
// cannot be found): where its verbs run.
std::string ConnectServiceFolder();

// ".\quelvar-connect-service.exe -service stop"; logs what the command printed.
qc::Status KillService();
// The stop verb, then the uninstall verb (both run; the last one's outcome counts).
qc::Status UnloadService();
// The install verb, then the start verb (both run; the last one's outcome counts); then the
// service's port must be held by the installed service running as the system account.
qc::Status LoadService();

}  // namespace qch::modules
