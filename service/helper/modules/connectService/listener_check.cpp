#include "helper/modules/connectService/listener_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/constants/commands.h"
#include "common/constants/services.h"
#include "common/platform/listener_process.h"
#include "common/platform/native_path.h"
#include "common/platform/peer_process.h"
#include "helper/config/constants/constants.h"
#include "helper/modules/connectService/connect_service.h"

namespace qch::modules {
namespace {

namespace platform = qc::platform;

const platform::TcpEndpoint& ServiceEndpoint() {
  static const platform::TcpEndpoint endpoint{std::string(qc::services::ListenHost),
                                              qc::services::ConnectPortNumber};
  return endpoint;
}

// The canonical native path of the connection service's executable in the install folder.
std::string InstalledProgram() {
  // Made canonical like the holder's path in IsInstalledService, so two spellings of one file
  // compare as the same.
  const std::string program = ConnectServiceFolder() + "\\" + std::string(qc::commands::ConnectServiceExe);
  return platform::CanonicalPath(platform::NativePath(program));
}

// A holder with pid 0 fails here whatever its other fields say.
bool IsInstalledService(const platform::ListenerProcess& holder, const std::string& program) {
  return holder.pid != 0 && holder.system_account &&
         platform::IsSamePath(platform::CanonicalPath(holder.executable), program);
}

// With an empty `replaced` any holder gives false, which ends the wait. Holders 40 and 52 against
// replaced 40 also give false, and then both are judged.
bool AllReplaced(const std::vector<platform::ListenerProcess>& holders, const std::vector<uint32_t>& replaced) {
  return std::all_of(holders.begin(), holders.end(), [&](const platform::ListenerProcess& holder) {
    return std::find(replaced.begin(), replaced.end(), holder.pid) != replaced.end();
  });
}

}  // namespace

std::vector<uint32_t> ConnectServiceListenerPids() {
  std::vector<uint32_t> pids;
  if (auto holders = platform::FindListeners(ServiceEndpoint())) {
    for (const auto& holder : *holders) {
      if (holder.pid != 0) pids.push_back(holder.pid);
    }
  }
  return pids;
}

qc::Status CheckConnectServiceListener(const std::vector<uint32_t>& replaced) {
  // The steady clock keeps the limit right when the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + constants::ConnectServiceListenWait;
  std::vector<platform::ListenerProcess> holders;
  for (;;) {
    auto found = platform::FindListeners(ServiceEndpoint());
    // A failed lookup ends the check at once; the wait covers a missing or old listener, not
    // errors.
    if (!found) return std::unexpected(found.error());
    holders = std::move(*found);
    // Nothing yet, or still the process being replaced, which may take a moment to end.
    const bool waiting = holders.empty() || AllReplaced(holders, replaced);
    if (!waiting) break;
    // Tested after the lookup, so even a zero wait looks once.
    if (std::chrono::steady_clock::now() >= until) {
      const std::string where = platform::EndpointText(ServiceEndpoint());
      const auto seconds = constants::ConnectServiceListenWait.count();
      if (holders.empty()) return qc::Fail(fmt::format("nothing listens on {} after {} s", where, seconds));
      return qc::Fail(fmt::format("{} is still held by the replaced process after {} s", where, seconds));
    }
    std::this_thread::sleep_for(constants::ConnectServiceListenPoll);
  }
  const std::string program = InstalledProgram();
  // One foreign holder is enough to fail, even beside the real service.
  std::vector<std::string> strangers;
  for (const auto& holder : holders) {
    if (!IsInstalledService(holder, program)) strangers.push_back(platform::ListenerText(holder));
  }
  if (strangers.empty()) return {};
  return qc::Fail(fmt::format("{} is held by {}, not by the connection service {} running as the system account",
                              platform::EndpointText(ServiceEndpoint()), fmt::join(strangers, "; "), program));
}

}  // namespace qch::modules
