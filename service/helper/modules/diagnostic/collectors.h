#pragma once
// What goes into the diagnostic bundle: text snapshots of the machine and copies of the
// application's log folders, packed into one collection's bundle. Each collector logs its own
// failures and leaves out what it could not get; none of them ends the service.
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/platform/peer_process.h"
#include "common/platform/system_metrics.h"
#include "helper/modules/diagnostic/bundle_writer.h"
#include "helper/modules/diagnostic/staging.h"

namespace qch::modules {

// "ifconfig.txt", "routes.txt", "network_adapter.txt": the output of "ipconfig", "netstat -nr"
// and "powershell Get-NetAdapter".
void SaveNetworkInterfaceDetails(Staging& staging);
void SaveRoute(Staging& staging);
void SaveNetworkInterfaces(Staging& staging);
// "current_process_list.txt": "PID: <id>, Name: <name>, Cmdline: <command line>\n", ascending ids.
// Command lines only of the processes in the requester's session.
void SaveCurrentProcessList(Staging& staging, const qc::platform::PeerProcess& requester);
// The list's text, one line per process: control characters in names and arguments are escaped (\xNN).
std::string ProcessListText(const std::vector<qc::platform::ProcessEntry>& processes);
// "system_info.txt": host, account, processors, memory, volumes, addresses and whether the
// connection service answers, one item per line.
void SaveSystemInfo(Staging& staging);
// Whether `caller` may have the folders of the logged-on `user` packed: that user or a
// privileged caller.
bool MayCollectUserFolders(const qc::platform::PeerProcess& caller, std::string_view user);
// Whose application folders a bundle holds and where they are. Found with the service's own
// rights (the query runs a system program and reads the service's settings), before the bundle
// is written with the caller's.
struct AppLogSource {
  std::string user;     // the logged-on user's profile name
  std::string homeDir;  // that user's profile folder
  std::string appData;  // the roaming product folder, for the log
  std::string electron;  // the desktop UI's log folder, for the log
};
AppLogSource FindAppLogSource();
// The desktop UI's log folder, then the application data folder, packed into the bundle when
// the caller may have them. Fails only when the archive broke.
qc::Status PackAppLogFiles(BundleWriter& bundle, const qc::platform::PeerProcess& caller,
                           const AppLogSource& source);

// The address this machine would send from towards the internet; 91016 when there is none.
qc::Result<std::string> getLocalIP();

}  // namespace qch::modules
