/*
 * Builds the table that maps command texts to actions, and looks a command up in it. Fixed texts
 * go through Exact, which pairs a whole-string comparison with an action; the OpenVPN launch and
 * the installer run carry variable parts, so they bring their own recognisers and receive the
 * command text. A lookup walks the table in order, and the caller then runs the entry it gets
 * back. Texts come from the shared constants, filled in where they are formats.
 */
#include "command_table.h"

#include <string>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "entries/device_identity.h"
#include "entries/entries.h"
#include "entries/tap_adapter.h"
#include "powershell_text.h"

namespace qc::standin {

namespace {

// The image pattern of a "taskkill.exe /F /IM <image>" text, taken from the shared constant so
// the entry and the command cannot drift apart.
std::string_view ImageOf(std::string_view taskkill) {
  constexpr std::string_view marker = "/IM ";
  size_t at = taskkill.find(marker);
  // In "taskkill.exe /F /IM a.exe" the marker is at 16 and has 4 characters, so the result starts
  // at 20: "a.exe". Without the marker the result is empty.
  return at == std::string_view::npos ? std::string_view{} : taskkill.substr(at + marker.size());
}

// The name between the double quotes of an "sc.exe query "<name>"" text.
std::string_view QuotedName(std::string_view query) {
  size_t open = query.find('"');
  size_t close = query.rfind('"');
  // For sc.exe query "abc" the quotes are at 13 and 17, giving 3 characters from 14. A lone quote
  // is found by both searches, so close equals open and the result is empty.
  return open == std::string_view::npos || close <= open ? std::string_view{} : query.substr(open + 1, close - open - 1);
}

// The comparison is exact, including case and spaces. The text is copied into the matcher, but the
// name is only a view, so it must outlive the entry; the callers pass literals.
CommandEntry Exact(std::string_view name, std::string text, std::function<int()> run) {
  return {name, [text](std::string_view command) { return command == text; },
          [run = std::move(run)](std::string_view) { return run(); }};
}

}  // namespace

std::vector<CommandEntry> BuildCommandTable() {
  namespace cmd = qc::commands;
  std::vector<CommandEntry> table;

  // Processes.
  table.push_back(Exact("KillOpenVPN", std::string(cmd::KillOpenVPN),
                        [] { return KillByImageName(ImageOf(cmd::KillOpenVPN)); }));

  table.push_back(Exact("KillConnectService", std::string(cmd::KillConnectService), [] {
    // Put together when the command runs: the folder format gets the drive letter, then the
    // executable's name is appended.
    const std::string program = qc::text::Fill(cmd::ConnectServiceFolderFormat, {SystemDriveLetter}) + "\\" +
                                std::string(cmd::ConnectServiceExe);
    return KillByProgramFile(ImageOf(cmd::KillConnectService), program);
  }));

  // The services' control of each other: the service query, and every verb line of either
  // executable, one verb or two of the same executable.
  table.push_back(Exact("QueryHelperService", std::string(cmd::QueryHelperService),
                        [] { return QueryService(QuotedName(cmd::QueryHelperService)); }));
  constexpr std::string_view verbs[] = {"install", "uninstall", "start", "stop"};
  // Each executable gets 4 single-verb entries and 4 * 4 pairs, 20 in all and 40 for both. A pair
  // naming two different executables is not accepted.
  for (std::string_view exe : {cmd::ConnectServiceExe, cmd::HelperServiceExe}) {
    for (std::string_view first : verbs) {
      ServiceVerb one{std::string(exe), std::string(first)};
      table.push_back(Exact("ServiceVerb", qc::text::Fill(cmd::ServiceVerbFormat, {exe, first}),
                            [one] { return RunServiceVerbs({one}); }));
      // The verbs are captured by value, since the loop's locals are gone by the time an entry
      // runs. Pairs keep their order, and the same verb twice is also accepted.
      for (std::string_view second : verbs) {
        ServiceVerb two{std::string(exe), std::string(second)};
        table.push_back(Exact("TwoServiceVerbs", qc::text::Fill(cmd::TwoServiceVerbsFormat, {exe, first, exe, second}),
                              [one, two] { return RunServiceVerbs({one, two}); }));
      }
    }
  }

  // OpenVPN session.
  table.push_back({"Connect", IsOpenVPNLaunch, ExecOpenVPN});

  // Update of the desktop UI.
  table.push_back({"InstallerRun", IsInstallerRun, ExecInstaller});

  // Network tuning.
  for (std::string_view sign : {"+", "-"}) {
    // Both directions of the shift are accepted and lead to the same report.
    table.push_back(Exact("MetricShift", qc::text::Fill(cmd::MetricShiftFormat, {sign}),
                          [] { return ReportNoInterfaceMetrics("interface metric shift"); }));
  }
  table.push_back(Exact("TapPriority", std::string(cmd::TapPriority),
                        [] { return ReportNoInterfaceMetrics("TAP adapter priority"); }));
  table.push_back(Exact("FlushDNS", std::string(cmd::FlushDNS), FlushResolverCache));

  // User and disk resolution.
  table.push_back(Exact("ConsoleUserProfile", std::string(cmd::ConsoleUserProfile), PrintConsoleUserProfile));
  table.push_back(Exact("ProcessAccountProfile", std::string(cmd::ProcessAccountProfile), PrintProcessAccountProfile));
  table.push_back(Exact("SystemDisk", std::string(cmd::SystemDisk), PrintSystemDisk));
  table.push_back(Exact("LoggedOnUser", std::string(cmd::LoggedOnUser), PrintLoggedOnUser));

  // TAP adapter.
  table.push_back(Exact("TapRemove", std::string(cmd::TapRemove), RemoveTapDevices));
  table.push_back(Exact("TapInstall", std::string(cmd::TapInstall), InstallTapDevice));
  table.push_back(Exact("ListTapAdapters", std::string(cmd::ListTapAdapters), PrintTapAdapterGuids));
  table.push_back(Exact("ListNetworkAdapters", std::string(cmd::ListNetworkAdapters), PrintActiveAdapterGuids));

  // Device identity.
  table.push_back(Exact("DeviceModel", std::string(cmd::DeviceModel), PrintMachineModel));
  table.push_back(Exact("WindowsVersion", std::string(cmd::WindowsVersion), PrintSystemVersion));
  table.push_back(Exact("MacAddress", std::string(cmd::MacAddress), PrintFirstIPEnabledMac));

  // Network snapshots of the diagnostic bundle.
  table.push_back(Exact("NetworkConfiguration", std::string(cmd::NetworkConfiguration), PrintNetworkConfiguration));
  table.push_back(Exact("RoutingTable", std::string(cmd::RoutingTable), PrintRoutingTable));
  table.push_back(Exact("NetworkAdapters", std::string(cmd::NetworkAdapters), PrintNetworkAdapters));

  return table;
}

// The first match wins. The pointer refers into the table, so it holds only while the vector lives
// unchanged; null means the command is not known.
const CommandEntry* FindCommand(const std::vector<CommandEntry>& table, std::string_view command) {
  for (const auto& entry : table)
    if (entry.matches(command)) return &entry;
  return nullptr;
}

}  // namespace qc::standin
