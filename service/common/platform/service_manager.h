#pragma once
// The service-manager seam: one executable registers, removes, starts and stops itself as a
// service, and runs either under the service manager or interactively in a terminal.
// Windows: the Service Control Manager. POSIX: systemd (unit file, systemctl, sd_notify).
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"

namespace qc::platform {

struct ServiceSettings {
  std::string name;
  std::string display_name;
  std::string description;
};

// What the service manager drives: Start returns once the synchronous start steps are done,
// with an error when the service cannot serve (under a service manager it then ends as failed,
// for the manager's recovery to restart it; in a terminal it stays up).
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // True when the process was not started by the service manager.
  virtual bool Interactive() const = 0;
  // "install", "uninstall", "start", "stop", "restart"; failures come back as
  // "Failed to <verb> <display name>: <reason>".
  virtual Status Control(std::string_view verb) = 0;
  // Start, wait for the stop request (service stop, or Ctrl+C / SIGTERM in a terminal), Stop.
  virtual Status Run() = 0;
};

Result<std::unique_ptr<Service>> NewService(ServiceProgram& program, ServiceSettings settings);

// Must run first in main, before any thread starts, so stop signals reach Run and nothing else.
void BlockStopSignals();

}  // namespace qc::platform
