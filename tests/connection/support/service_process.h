#pragma once
// Runs a real service executable for a test: own environment, log (stderr) and stdout captured
// to files, bounded waits, and an end by its own pid only.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qc::testing {

class ServiceProcess {
 public:
  struct Options {
    std::string executable = {};            // default: the connection service in the runtime folder
    std::vector<std::string> args = {};
    std::map<std::string, std::string> env = {};  // added to / replacing the test's environment
    std::vector<std::string> unset_env = {};
    std::string working_dir = {};           // default: the runtime folder
    // Soft and hard limit of open descriptors for the service, set as soon as it has started
    // (the service may raise its soft limit only up to the hard one).
    std::optional<uint64_t> open_file_limit = {};
  };

  explicit ServiceProcess(Options options);
  ~ServiceProcess();  // SIGKILL if still running
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool Start();
  pid_t pid() const { return pid_; }
  // True once host:port accepts connections (and the process still runs).
  bool WaitForPort(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Signal(int sig);
  // Exit code, or nullopt if it did not end within `limit` (a signal death gives 128+signal).
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string Log() const;     // standard error
  std::string Output() const;  // standard output
  const std::string& scratch() const { return scratch_path_; }

 private:
  Options options_;
  TempDir scratch_;
  std::string scratch_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// The environment the connection service gets in tests: the Linux stand-ins first on the search
// path, a private drive root and ProgramData under `root`.
std::map<std::string, std::string> ServiceTestEnv(const std::string& root,
                                                  const std::string& first_on_path = "");

// Makes the profile folder under `root`'s drive root of whoever the stand-in names as the console
// user when no login record seats anyone (the one who ran sudo, else this process's account), as
// a real machine has it: the services reach a user's roaming folder from the profile and never
// make a profile themselves.
void MakeConsoleUserProfile(const std::string& root);

// Reads a whole file; empty when missing.
std::string ReadFile(const std::string& path);

}  // namespace qc::testing
