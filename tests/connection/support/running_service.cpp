#include "connection/support/running_service.h"

namespace qc::testing {

RunningService::RunningService(const std::string& first_on_path, std::map<std::string, std::string> extra_env) {
  auto env = ServiceTestEnv(root_.str(), first_on_path);
  for (auto& [k, v] : extra_env) env[k] = v;
  process_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{.env = env});
  ok_ = process_->Start() && process_->WaitForPort(kServicePort);
}

}  // namespace qc::testing
