#pragma once
// Every PowerShell command line the system sends, as data. The Linux powershell.exe stand-in
// matches on these very constants, so a command and its stand-in entry cannot drift apart.
#include <string>
#include <string_view>

namespace qc::commands {

// OpenVPN processes, in the working folder "lib\win\openvpn", 5 s limit.
inline constexpr std::string_view KillOpenVPN = "taskkill.exe /F /IM openvpn*";
inline constexpr std::string_view OpenVPNFolder = "lib\\win\\openvpn";
inline constexpr std::string_view TapInstallFolder = "lib\\win\\openvpn\\tuntap_win";

// Launch: filled with "./openvpn.exe", the profile path, the credential path and the management
// password file's path (single quotes doubled).
inline constexpr std::string_view OpenVPNExe = "./openvpn.exe";
inline constexpr std::string_view ConnectFormat =
    "{} --config '{}' --auth-user-pass '{}' --verb 3 --route-metric 1 --management localhost 7505 '{}' "
    "--management-hold";

// The desktop UI's installer, run silently into the install folder: the installer's path, then
// the folder, in place of {}. For PowerShell the leading "&" calls the quoted program.
inline constexpr std::string_view InstallerFormat = "& \"{}\" /S /D=\"{}\" --updated";

// Interface metrics: the shift takes "+" to raise or "-" to lower in place of {}.
inline constexpr std::string_view MetricShiftFormat =
    "Get-NetIPInterface | ForEach-Object { $tapifIndex = (Get-NetAdapter | Where-Object { $_.InterfaceDescription -like "
    "'TAP-Windows*' }).IfIndex; if ($_.IfIndex -ne $tapifIndex) { if (!$_.InterfaceMetric) {$newMetric = 2} else { "
    "$newMetric = [int]$_.InterfaceMetric {} 2}; Set-NetIPInterface -InterfaceIndex $_.IfIndex -InterfaceMetric "
    "$newMetric};}";
inline constexpr std::string_view TapPriority =
    "Get-NetAdapter | where {$_.status -eq 'Up'} | Where-Object {$_.InterfaceDescription -like 'TAP-Windows*'} | "
    "Select-Object IfIndex | ForEach-Object { Set-NetIPInterface -InterfaceIndex $_.IfIndex -InterfaceMetric 1 }";
inline constexpr std::string_view FlushDNS = "ipconfig /flushdns";

// User and disk resolution.
inline constexpr std::string_view ConsoleUserProfile =
    "(Get-WmiObject -Query \"SELECT * FROM Win32_UserProfile WHERE SID='$((New-Object "
    "Security.Principal.NTAccount((Get-CimInstance -class "
    "win32_computersystem).username)).Translate([Security.Principal.SecurityIdentifier]).Value)'\").LocalPath";
inline constexpr std::string_view ProcessAccountProfile =
    "(Get-CimInstance -Query \"SELECT * FROM Win32_UserProfile WHERE SID='$((New-Object "
    "Security.Principal.NTAccount($env:USERDOMAIN, "
    "$env:USERNAME)).Translate([Security.Principal.SecurityIdentifier]).Value)'\").LocalPath";
inline constexpr std::string_view SystemDisk = "(Get-Item \"$env:ProgramFiles\").PSDrive.Name";

// TAP adapter.
inline constexpr std::string_view TapRemove = "./tapinstall.exe remove tap0901";
inline constexpr std::string_view TapInstall = "./tapinstall.exe install OemVista.inf tap0901";
inline constexpr std::string_view ListTapAdapters =
    "./openvpn.exe --show-adapters | Select-String -Pattern \"tap-windows6\" | ForEach-Object { "
    "$_.ToString().Trim() -replace \".*\\{(.*)\\}.*\", '$1' }";
inline constexpr std::string_view ListNetworkAdapters =
    "./openvpn.exe --show-net | Select-String -Pattern \"GUID\" | ForEach-Object  { $_.ToString().Trim() -replace "
    "\".*\\{(.*)\\}.*\", '$1' }";

// Device identity.
inline constexpr std::string_view DeviceModel = "Get-WmiObject Win32_ComputerSystem | Select-Object Model";
inline constexpr std::string_view WindowsVersion = "(Get-CimInstance Win32_OperatingSystem).Version";
inline constexpr std::string_view MacAddress =
    "(Get-CimInstance -ClassName Win32_NetworkAdapterConfiguration | Where-Object { $_.IPEnabled -eq $true } | "
    "Sort-Object -Property Index | Select -First 1).MACAddress";

// The two services control each other through their executables' "-service" verbs, run in the
// folder of the executable: ".\<exe> -service <verb>", two verbs in one line separated by "; ".
inline constexpr std::string_view ConnectServiceExe = "quelvar-connect-service.exe";
inline constexpr std::string_view HelperServiceExe = "quelvar-helper-service.exe";
inline constexpr std::string_view ServiceVerbFormat = ".\\{} -service {}";
inline constexpr std::string_view TwoServiceVerbsFormat = ".\\{} -service {}; .\\{} -service {}";
// The folders of the executables, with the system disk's letter in place of {}.
inline constexpr std::string_view ConnectServiceFolderFormat = "{}:\\Program Files\\Quelvar Connect\\resources\\service";
inline constexpr std::string_view HelperServiceFolderFormat = "{}:\\Program Files\\Quelvar Connect\\resources\\services";
// Ends every process of the connection service at once, without the service manager.
inline constexpr std::string_view KillConnectService = "taskkill.exe /F /IM quelvar-connect-service.exe";
// Succeeds when the service manager knows the helper service, whatever its state.
inline constexpr std::string_view QueryHelperService = "sc.exe query \"quelvar-helper-service\"";
// The logged-on user as DOMAIN\name, nothing when nobody is logged on.
inline constexpr std::string_view LoggedOnUser = "(Get-WMIObject -ClassName Win32_ComputerSystem).Username";

// Network snapshots of the diagnostic bundle: addresses, routes, adapters.
inline constexpr std::string_view NetworkConfiguration = "ipconfig";
inline constexpr std::string_view RoutingTable = "netstat -nr";
inline constexpr std::string_view NetworkAdapters = "powershell Get-NetAdapter";

}  // namespace qc::commands
