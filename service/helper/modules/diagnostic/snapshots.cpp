// The network and process snapshots.
#include <fmt/format.h>

#include <chrono>
#include <string_view>
#include <vector>

#include "common/base/text.h"
#include "common/constants/commands.h"
#include "common/helpers/log.h"
#include "common/platform/net.h"
#include "common/platform/system_metrics.h"
#include "helper/helpers/program.h"
#include "helper/modules/diagnostic/collectors.h"

namespace qch::modules {

using qc::helpers::logger;

namespace {

// These commands answer within seconds; one that hangs must not hold every later collection.
constexpr std::chrono::seconds SnapshotCommandLimit{60};

// A failed command or file leaves the snapshot out of the bundle; the rest is still collected.
void SaveCommandOutput(Staging& staging, std::string_view command, std::string_view file,
                       std::string_view commandFailed, std::string_view notSaved) {
  auto output = helpers::ExecuteCommand(command, "", SnapshotCommandLimit);
  if (!output) {
    logger().Error(std::string(commandFailed), output.error().text);
    return;
  }
  if (auto saved = SaveToFile(staging, file, *output); !saved)
    logger().Error(std::string(notSaved), saved.error().text);
}

}  // namespace

void SaveNetworkInterfaceDetails(Staging& staging) {
  SaveCommandOutput(staging, qc::commands::NetworkConfiguration, "ifconfig.txt", "91004", "91005");
}

void SaveRoute(Staging& staging) {
  SaveCommandOutput(staging, qc::commands::RoutingTable, "routes.txt", "91006", "91007");
}

void SaveNetworkInterfaces(Staging& staging) {
  SaveCommandOutput(staging, qc::commands::NetworkAdapters, "network_adapter.txt", "91008", "91009");
}

// Any user names processes and picks their arguments: a line break there would split a line of
// the list and could forge another process's line.
std::string ProcessListText(const std::vector<qc::platform::ProcessEntry>& processes) {
  std::string text;
  for (const auto& p : processes)
    text += fmt::format("PID: {}, Name: {}, Cmdline: {}\n", p.pid, qc::text::EscapeControls(p.name),
                        qc::text::EscapeControls(p.commandLine));
  return text;
}

void SaveCurrentProcessList(Staging& staging, const qc::platform::PeerProcess& requester) {
  auto processes = qc::platform::RunningProcesses(requester);  // a failed listing leaves the file empty
  (void)SaveToFile(staging, "current_process_list.txt", processes ? ProcessListText(*processes) : "");
}

qc::Result<std::string> getLocalIP() {
  auto address = qc::platform::LocalAddressToward("8.8.8.8", 80);
  if (!address) logger().Error("91016", address.error().text);
  return address;
}

}  // namespace qch::modules
