#pragma once
// The diagnostic bundle's contents: text snapshots of the machine and copies of the application's
// log folders, all written into one collection's staging folder. Each collector logs its own
// failures and leaves out what it could not get; none of them ends the service.
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/platform/system_metrics.h"
#include "helper/helpers/staging.h"

namespace qch::modules {

using helpers::Staging;

// "ifconfig.txt", "routes.txt", "network_adapter.txt": the output of "ipconfig", "netstat -nr"
// and "powershell Get-NetAdapter".
void SaveNetworkInterfaceDetails(const Staging& staging);
void SaveRoute(const Staging& staging);
void SaveNetworkInterfaces(const Staging& staging);
// "current_process_list.txt": "PID: <id>, Name: <name>, Cmdline: <command line>\n", ascending ids.
void SaveCurrentProcessList(const Staging& staging);
// The list's text, one line per process: control characters in names and arguments are escaped (\xNN).
std::string ProcessListText(const std::vector<qc::platform::ProcessEntry>& processes);
// "system_info.txt": host, account, processors, memory, volumes, addresses and whether the
// connection service answers, one item per line.
void SaveSystemInfo(const Staging& staging);
// The application data folder, then the desktop UI's log folder, copied into the staging folder.
void CopyAppLogFiles(const Staging& staging);

// The address this machine would send from towards the internet; 91016 when there is none.
qc::Result<std::string> getLocalIP();

// The processor sample the first summary is measured against; taken when the service starts.
void TakeFirstCpuSample();

}  // namespace qch::modules
