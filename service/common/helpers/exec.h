#pragma once
// ExecuteCommand: the one place that runs a PowerShell command line.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qc::helpers {

// No limit of the command's own (and its failures worded as such); the runner's backstop still
// ends a command that hangs, so that no request or session waits on one for good.
inline constexpr std::chrono::milliseconds NoTimeout{-1};
// Waits however long the command takes: only for the installer, which may wait on the user. Such
// a command also outlives the service that runs it (the installer may stop that service).
inline constexpr std::chrono::milliseconds Unbounded{-2};

// What sets one program's runner apart; each program states its own.
struct RunnerOptions {
  // Print the folder of each command on standard output, a line of its own (the helper service).
  bool announceWorkingFolder = false;
  // How long a command without a limit of its own may run before it is ended as hung.
  std::chrono::milliseconds backstop = std::chrono::minutes(5);
};

class CommandRunner {
 public:
  explicit CommandRunner(RunnerOptions options = {}) : options_(options) {}

  // Runs "powershell.exe /c <command>" (Windows: the system's own; POSIX: found on the search
  // path, where the stand-in is) in `execPath` (empty: the
  // process's working folder; relative folders resolve against it). Returns the trimmed standard
  // output, or the error texts of the failure table. `logStatus` given as false makes the runner log.
  Result<std::string> ExecuteCommand(std::string_view command, std::string_view execPath,
                                     std::chrono::milliseconds timeout,
                                     std::optional<bool> logStatus = std::nullopt) const;

 private:
  RunnerOptions options_;
};

}  // namespace qc::helpers
