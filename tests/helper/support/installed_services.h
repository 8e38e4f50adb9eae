#pragma once
// A private machine for the two services: a drive root whose install folder holds links to the
// build's executables under their Windows names, the development service manager with its units
// and journal under the same root, and the helper service on its real port.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/support/service_process.h"
#include "support/temp_dir.h"

namespace qc::testing {

inline constexpr unsigned short kHelperPort = 49205;
inline constexpr unsigned short kConnectPort = 49203;

std::string HelperExecutable();
// The helper service run from a terminal on the private machine under `root`, the local seat read
// from "<root>/utmp"; `extra` adds to or replaces its environment.
ServiceProcess::Options SeatedHelperOptions(const std::string& root, const std::map<std::string, std::string>& extra = {});

// The connection service answers GET / on its port within `limit`.
bool ConnectServiceAnswers(std::chrono::milliseconds limit = std::chrono::seconds(15));
// The process has ended (a zombie counts as ended).
bool ProcessGone(pid_t pid);

class InstalledServices {
 public:
  explicit InstalledServices(std::map<std::string, std::string> extra_env = {});
  // Ends what the service manager started (by the pids it recorded) and the helper.
  ~InstalledServices();

  // Registers the helper service with the service manager (not started there), starts it from
  // a terminal and waits for its port.
  bool StartHelper();
  ServiceProcess& helper() { return *helper_; }

  const std::map<std::string, std::string>& env() const { return env_; }
  std::string root() const { return root_.str(); }
  // Native paths of the folders the services run each other's verbs in.
  std::string ConnectServiceFolder() const;
  std::string HelperServiceFolder() const;

  // Runs a service's executable with "-service <verb>" in its folder, as the other service
  // would; true when it ended with 0 within 30 s.
  bool ConnectVerb(const std::string& verb);
  bool HelperVerb(const std::string& verb);
  // The service manager's calls so far: "<working folder>\t<arguments>" per line.
  std::vector<std::string> Journal() const;
  // The pid of a unit the service manager runs, while that process lives.
  std::optional<pid_t> UnitPid(const std::string& name) const;
  // What a unit's processes wrote (the services log to standard error in development).
  std::string UnitOutput(const std::string& name) const;

 private:
  TempDir root_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ServiceProcess> helper_;
};

}  // namespace qc::testing
