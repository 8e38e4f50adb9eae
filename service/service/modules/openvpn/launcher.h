#pragma once
// OpenVPN as the machine runs it for one session: its files, its process through PowerShell,
// its first output and its end.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/files.h"
#include "service/modules/openvpn/launched_processes.h"
#include "service/modules/openvpn/session_files.h"
#include "service/modules/openvpn/session_seams.h"

namespace qcs::modules {

class OpenVPNLaunch : public OpenVPNProcess {
 public:
  // `launched` learns the processes of the launch, for the management channel to ask.
  explicit OpenVPNLaunch(std::shared_ptr<LaunchedProcesses> launched) : launched_(std::move(launched)) {}

  // Writes the checked profile, the credential file and a management password into the
  // service's own session folder (<ProgramData>\Quelvar Connect\run\session), a copy of the
  // profile into the user's roaming folder for the user to read, and starts OpenVPN through
  // PowerShell with its output in the user's "last_connection.log".
  qc::Result<std::string> Start(const ConnectRequest& request) override;
  // Three seconds of OpenVPN's output, for the scan for authentication and verification failures.
  qc::Result<std::string> FirstOutput() override;
  // Ends the launch's processes, then every OpenVPN process by name.
  void Kill() override;
  void RemoveFiles(bool forGood) override;

 private:
  std::shared_ptr<LaunchedProcesses> launched_;
  SessionFolder folder_;
  std::optional<SessionFiles> files_;
  std::optional<qc::platform::File> output_;
};

// A path as one single-quoted PowerShell argument keeps its quotes doubled.
std::string DoubleSingleQuotes(std::string_view path);

}  // namespace qcs::modules
