#pragma once
// Windows Service Control Manager side of platform/service_manager.h. The settings below are
// those every registration of our services uses.
#include <string>

#include "common/platform/service_manager.h"

namespace qc::platform::windows {

struct ScmRegistration {
  // Own process, not interactive; automatic start, not delayed; error control ignore; LocalSystem.
  unsigned long service_type = 0x10;   // SERVICE_WIN32_OWN_PROCESS
  unsigned long start_type = 2;        // SERVICE_AUTO_START
  unsigned long error_control = 0;     // SERVICE_ERROR_IGNORE
  // Recovery: one action, restart after 0 ms, applying to every failure; count reset after 10 s.
  unsigned long restart_delay_ms = 0;
  unsigned long reset_period_s = 10;
  // Event-log source under SYSTEM\CurrentControlSet\Services\EventLog\Application\<name>.
  std::wstring event_message_file = L"%SystemRoot%\\System32\\EventCreate.exe";
  unsigned long types_supported = 7;
  unsigned long custom_source = 1;
};

// Creates the SCM-backed service object; the implementation lives with the Windows build.
Result<std::unique_ptr<Service>> NewScmService(ServiceProgram& program, ServiceSettings settings,
                                               ScmRegistration registration = {});

}  // namespace qc::platform::windows
