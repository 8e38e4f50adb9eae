#pragma once
// The connection service started for one test on its real port, with the Linux stand-ins (or a
// scripted fake powershell.exe) first on its search path and a private drive root.
#include <csignal>
#include <memory>
#include <string>

#include "connection/support/service_process.h"
#include "support/temp_dir.h"

namespace qc::testing {

inline constexpr unsigned short kServicePort = 49203;

class RunningService {
 public:
  // `first_on_path`: a folder searched before the stand-ins (the scripted fake's).
  explicit RunningService(const std::string& first_on_path = "", std::map<std::string, std::string> extra_env = {});
  bool ok() const { return ok_; }
  // Ends the process as a crash would (SIGKILL), or stops it as the service manager does
  // (SIGTERM), and starts a new one on the same drive root.
  bool CrashAndRestart() { return EndAndRestart(SIGKILL); }
  bool StopAndRestart() { return EndAndRestart(SIGTERM); }
  ServiceProcess& process() { return *process_; }
  const TempDir& root() const { return root_; }

 private:
  bool EndAndRestart(int signal);

  TempDir root_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ServiceProcess> process_;
  bool ok_ = false;
};

}  // namespace qc::testing
