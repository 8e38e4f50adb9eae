#pragma once
// The Linux equivalents behind the stand-in's command table. Each returns the exit status and
// writes to standard output and error as the Windows tool would.
#include <string>
#include <string_view>
#include <vector>

namespace qc::standin {

// "taskkill.exe /F /IM <image>": SIGKILL to every process whose name matches <image> (a trailing
// * matches by prefix), never the stand-in itself or its parent.
int KillByImageName(std::string_view image);

// The services map C: to the same drive root, so this is the one system disk.
inline constexpr std::string_view SystemDriveLetter = "C";

// "taskkill.exe /F /IM <image>" for one program: SIGKILL to the processes running the very file
// that `windowsPath` maps to (links resolved), whatever they call themselves.
int KillByProgramFile(std::string_view image, std::string_view windowsPath);

// "sc.exe query <name>": the service manager knows the unit <name>.service in the unit folder.
int QueryService(std::string_view name);

// ".\<exe> -service <verb>", one after the other in the working folder; the last one's status.
struct ServiceVerb {
  std::string exe;
  std::string verb;
};
int RunServiceVerbs(const std::vector<ServiceVerb>& verbs);

// Profile folders as Windows prints them: C:\Users\<name>.
int PrintConsoleUserProfile();
int PrintProcessAccountProfile();
int PrintSystemDisk();
// "<host>\<user>" of the local seat; nothing when nobody is logged on.
int PrintLoggedOnUser();

int FlushResolverCache();

// Interface metrics have no Linux counterpart: say so, change nothing, succeed.
int ReportNoInterfaceMetrics(std::string_view what);

// Network snapshots, printed the way `ip` shows them: addresses ("ipconfig"), the IPv4 and IPv6
// routes under a heading each ("netstat -nr") and the links ("Get-NetAdapter"). Without `ip`
// the kernel's own tables answer; only when nothing can be read is the status 1.
int PrintNetworkConfiguration();
int PrintRoutingTable();
int PrintNetworkAdapters();

// The OpenVPN launch command: recognised by the shape of the shared format; the stand-in
// becomes ./openvpn.exe with the Windows paths mapped to native ones.
bool IsOpenVPNLaunch(std::string_view command);
int ExecOpenVPN(std::string_view command);

// The desktop UI's installer run: recognised by the shape of the shared format; the stand-in
// becomes the installer at the mapped path with its three arguments.
bool IsInstallerRun(std::string_view command);
int ExecInstaller(std::string_view command);

}  // namespace qc::standin
