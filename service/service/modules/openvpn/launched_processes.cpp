#include "service/modules/openvpn/launched_processes.h"

#include <fmt/format.h>

namespace qcs::modules {

void LaunchedProcesses::Hold(qc::platform::ProcessTree tree) {
  std::lock_guard lock(mutex_);
  tree_ = std::move(tree);
}

qc::Result<bool> LaunchedProcesses::Contains(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  return tree_.Contains(pid);
}

void LaunchedProcesses::Kill() {
  std::lock_guard lock(mutex_);
  (void)tree_.Kill();
}

qc::Status IsOfOurLaunch(const qc::platform::PeerProcess& listener, const LaunchedProcesses& launched) {
  if (!listener.own_account)
    return qc::Fail(fmt::format("the management port is held by process {} of account {}, not of this service's",
                                listener.pid, listener.account));
  auto ours = launched.Contains(listener.pid);
  if (!ours) return qc::Fail(ours.error());
  if (!*ours)
    return qc::Fail(fmt::format("the management port is held by process {}, which this service did not start",
                                listener.pid));
  return {};
}

}  // namespace qcs::modules
