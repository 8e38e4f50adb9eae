#include "common/helpers/exec.h"

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/helpers/log.h"
#include "common/platform/console.h"
#include "common/platform/native_path.h"
#include "common/platform/process.h"

namespace qc::helpers {

namespace {

constexpr std::string_view PowerShell = "powershell.exe";
constexpr std::string_view DeadlineExceeded = "context deadline exceeded";

// The wait error's text: a failed wait, or the exit status of an unsuccessful end.
std::optional<std::string> WaitFailure(const Result<platform::ExitStatus>& outcome) {
  if (!outcome) return outcome.error().text;
  if (!outcome->Success()) return outcome->Text();
  return std::nullopt;
}

}  // namespace

Result<std::string> CommandRunner::ExecuteCommand(std::string_view command, std::string_view execPath,
                                                  std::chrono::milliseconds timeout,
                                                  std::optional<bool> logStatus) const {
  const bool log = logStatus.has_value() && !*logStatus;
  const std::string commandEntry = fmt::format("Command :  {} - Executed Path: {} \n", command, execPath);

  if (options_.announceWorkingFolder)
    (void)platform::WriteToStandardStream(platform::StandardStream::Output, std::string(execPath) + "\n");
  if (log) logger().Info(Code("30"), commandEntry);

  platform::ProcessOptions options;
  options.program = std::string(PowerShell);
  options.args = {"/c", std::string(command)};
  options.workingDir = execPath.empty() ? std::string() : platform::NativePath(execPath);
  options.stdoutTarget = platform::OutputTarget::Capture();
  options.stderrTarget = platform::OutputTarget::Capture();
  // The installer may stop the very service that runs it: it must not end with us.
  options.outlivesUs = timeout == Unbounded;

  auto process = platform::Process::Start(options);
  if (!process) {
    if (log) logger().Error(Code(70007), fmt::format("Cmd start error : {}", process.error().text));
    return std::unexpected(process.error());
  }

  if (timeout.count() <= 0) {
    Result<platform::ExitStatus> status = qc::Fail(std::string(DeadlineExceeded));
    if (timeout == Unbounded) {
      status = process->Wait();
    } else if (auto outcome = process->WaitUntil(platform::Process::Clock::now() + options_.backstop); !outcome) {
      status = std::unexpected(outcome.error());
    } else if (outcome->has_value()) {
      status = **outcome;
    } else {
      (void)process->Kill();  // hung: its group goes, reaped in the background
    }
    if (auto failure = WaitFailure(status)) {
      std::string message = fmt::format("Cmd execution error : Command {} - Error: {}", command, *failure);
      if (log) {
        logger().Info(Code("30"), commandEntry);
        logger().Error(Code(70008), message);
      }
      return Fail(message);
    }
    return std::string(text::Trim(process->StandardOutput()));
  }

  auto outcome = process->WaitUntil(platform::Process::Clock::now() + timeout);
  if (outcome && !outcome->has_value()) {
    // The limit came first: end PowerShell's whole group and return without waiting for it;
    // the process object reaps it in the background.
    (void)process->Kill();
    return Fail(std::string(DeadlineExceeded));
  }
  Result<platform::ExitStatus> status =
      outcome ? Result<platform::ExitStatus>(**outcome) : std::unexpected(outcome.error());
  if (auto failure = WaitFailure(status)) {
    // The one entry a silent run writes.
    logger().Info(Code("30"), commandEntry);
    if (log) logger().Error(Code(70008), fmt::format("Cmd execution error : {}", *failure));
    return Fail(*failure);
  }
  return std::string(text::Trim(process->StandardOutput()));
}

}  // namespace qc::helpers
