#pragma once
// The processes of a session's OpenVPN launch (PowerShell, OpenVPN and whatever they start):
// filled by the launch, asked by the management channel whether the port's listener is one of
// them, and ended with the session.
#include <cstdint>
#include <mutex>

#include "common/base/error.h"
#include "common/platform/peer_process.h"
#include "common/platform/process.h"

namespace qcs::modules {

class LaunchedProcesses {
 public:
  void Hold(qc::platform::ProcessTree tree);
  qc::Result<bool> Contains(std::uint32_t pid) const;
  // Ends them all (Windows: through their job; POSIX: their process group).
  void Kill();

 private:
  mutable std::mutex mutex_;
  qc::platform::ProcessTree tree_;
};

// The listener of the management port speaks for the tunnel only when it runs as the service's
// own account (the system account, under the service manager) and is one of `launched`: any
// user can run the shipped openvpn.exe and bind the port first.
qc::Status IsOfOurLaunch(const qc::platform::PeerProcess& listener, const LaunchedProcesses& launched);

}  // namespace qcs::modules
