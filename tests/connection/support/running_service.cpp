/*
 * Starts the service in an environment built over a private drive root and waits for its port; a
 * restart reuses both, so the new process finds what the old one left on disk.
 */
#include "connection/support/running_service.h"

#include <csignal>

namespace qc::testing {

RunningService::RunningService(const std::string& first_on_path, std::map<std::string, std::string> extra_env) {
  env_ = ServiceTestEnv(root_.str(), first_on_path);
  // Entries given by the test win over the standard ones.
  for (auto& [k, v] : extra_env) env_[k] = v;
  process_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{.env = env_});
  ok_ = process_->Start() && process_->WaitForPort(kServicePort);
}

bool RunningService::EndAndRestart(int signal) {
  process_->Signal(signal);
  // The old process must be gone first, since both use the same port.
  if (!process_->WaitExit(std::chrono::seconds(30))) return false;
  process_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{.env = env_});
  ok_ = process_->Start() && process_->WaitForPort(kServicePort);
  return ok_;
}

}  // namespace qc::testing
