#include "common/platform/windows/service_status.h"

#include <thread>

namespace qc::platform::windows {

StatusReporter::StatusReporter(DWORD serviceType, Writer write, std::chrono::milliseconds tick)
    : serviceType_(serviceType), write_(std::move(write)), tick_(tick) {
  status_.dwServiceType = serviceType_;
  status_.dwCurrentState = SERVICE_STOPPED;
}

void StatusReporter::Report(DWORD state, DWORD serviceSpecificExitCode) {
  std::lock_guard lock(mutex_);
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status_.dwCurrentState = state;
  // Controls only while running: a stop in the middle of the start waits for its end.
  status_.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN : 0;
  status_.dwWin32ExitCode = serviceSpecificExitCode ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  status_.dwServiceSpecificExitCode = serviceSpecificExitCode;
  status_.dwCheckPoint = pending ? ++checkpoint_ : 0;
  if (!pending) checkpoint_ = 0;
  status_.dwWaitHint = pending ? static_cast<DWORD>(tick_.count() * 5) : 0;
  WriteLocked();
}

void StatusReporter::Repeat() {
  std::lock_guard lock(mutex_);
  WriteLocked();
}

DWORD StatusReporter::State() const {
  std::lock_guard lock(mutex_);
  return status_.dwCurrentState;
}

void StatusReporter::WriteLocked() {
  if (write_) write_(status_);
}

void StatusReporter::WhilePending(DWORD pending, const std::function<void()>& work) {
  Report(pending);
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  std::thread ticker([&] {
    std::unique_lock lock(doneMutex);
    while (!doneChanged.wait_for(lock, tick_, [&] { return done; })) Report(pending);
  });
  work();
  {
    std::lock_guard lock(doneMutex);
    done = true;
  }
  doneChanged.notify_all();
  ticker.join();
}

DWORD HandleControl(StatusReporter& reporter, HANDLE stopEvent, DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN:
      ::SetEvent(stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      reporter.Repeat();
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

Status RunService(StatusReporter& reporter, ServiceProgram& program, HANDLE stopEvent) {
  Status started;
  // The TAP re-installation comes first: running only once it is done.
  reporter.WhilePending(SERVICE_START_PENDING, [&] { started = program.Start(); });
  if (!started) {
    reporter.Report(SERVICE_STOPPED, kStartFailedCode);
    return started;
  }
  reporter.Report(SERVICE_RUNNING);
  ::WaitForSingleObject(stopEvent, INFINITE);
  reporter.WhilePending(SERVICE_STOP_PENDING, [&] { program.Stop(); });
  reporter.Report(SERVICE_STOPPED);
  return {};
}

}  // namespace qc::platform::windows
