#pragma once
// The helper service's presence: installed and started by us when the service manager does not
// know it.
namespace qcs::modules {

// Runs once at start: asks the service manager for the helper service and, when it is unknown,
// runs the helper's executable with "install" and then "start" in its folder on the system
// disk. Every outcome goes to the log; nothing is retried while the process lives.
void InstallAndStartHelperService();

}  // namespace qcs::modules
