#pragma once
// The Linux equivalents behind the stand-in's command table. Each returns the exit status and
// writes to standard output and error as the Windows tool would.
#include <string_view>

namespace qc::standin {

// "taskkill.exe /F /IM <image>": SIGKILL to every process whose name matches <image> (a trailing
// * matches by prefix), never the stand-in itself or its parent.
int KillByImageName(std::string_view image);

// Profile folders as Windows prints them: C:\Users\<name>.
int PrintConsoleUserProfile();
int PrintProcessAccountProfile();
int PrintSystemDisk();

int FlushResolverCache();

// Interface metrics have no Linux counterpart: say so, change nothing, succeed.
int ReportNoInterfaceMetrics(std::string_view what);

// The OpenVPN launch command: recognised by the shape of the shared format; the stand-in
// becomes ./openvpn.exe with the Windows paths mapped to native ones.
bool IsOpenVPNLaunch(std::string_view command);
int ExecOpenVPN(std::string_view command);

}  // namespace qc::standin
