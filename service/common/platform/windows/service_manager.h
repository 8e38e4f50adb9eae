#pragma once
// Windows Service Control Manager side of platform/service_manager.h. The settings below are
// those every registration of our services uses.
#include <string>
#include <vector>

#include "common/platform/service_manager.h"

namespace qc::platform::windows {

struct ScmRegistration {
  // Own process, not interactive; automatic start, not delayed; error control ignore; LocalSystem.
  unsigned long service_type = 0x10;   // SERVICE_WIN32_OWN_PROCESS
  unsigned long start_type = 2;        // SERVICE_AUTO_START
  unsigned long error_control = 0;     // SERVICE_ERROR_IGNORE
  // Recovery: restart at once, then after a pause that grows while the failures come within the
  // reset period of each other (the last pause repeats); the count is reset after 10 s without
  // one. It applies to every failure, a stop with an error code included.
  std::vector<unsigned long> restart_delays_ms = {0, 5000, 30000};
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
