#pragma once
// What the service tells the Service Control Manager over its life, apart from the SCM itself so
// a test can drive it with its own controls and read every status written. All writes go through
// one reporter under one lock: the control handler's thread and the service's own both report.
#include "common/platform/windows/win_text.h"

#include <winsvc.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "common/platform/service_manager.h"

namespace qc::platform::windows {

// The exit code of a start that could not serve: a service-specific error the failure actions
// answer with a restart.
inline constexpr DWORD kStartFailedCode = 1;

class StatusReporter {
 public:
  using Writer = std::function<void(const SERVICE_STATUS&)>;
  // `tick`: how often a pending state's checkpoint moves; the wait hint promises a few of them.
  StatusReporter(DWORD serviceType, Writer write, std::chrono::milliseconds tick = std::chrono::seconds(2));

  // Writes `state`; a pending state gets the next checkpoint, the others none.
  void Report(DWORD state, DWORD serviceSpecificExitCode = 0);
  // The state last written, for an interrogation.
  void Repeat();
  DWORD State() const;

  // Reports `pending` and keeps moving its checkpoint until `work` returns.
  void WhilePending(DWORD pending, const std::function<void()>& work);

 private:
  void WriteLocked();

  const DWORD serviceType_;
  const Writer write_;
  const std::chrono::milliseconds tick_;
  mutable std::mutex mutex_;
  SERVICE_STATUS status_{};
  DWORD checkpoint_ = 0;
};

// The service's answer to one control: stop and pre-shutdown (the system shutting down, early
// enough to end OpenVPN and the sessions) set `stopEvent`.
DWORD HandleControl(StatusReporter& reporter, HANDLE stopEvent, DWORD control);

// The life of the service under the SCM: start pending while the program starts, then running
// until `stopEvent`, then stop pending while it stops, then stopped; a start that fails ends
// stopped with kStartFailedCode at once. Returns the start's error.
Status RunService(StatusReporter& reporter, ServiceProgram& program, HANDLE stopEvent);

}  // namespace qc::platform::windows
