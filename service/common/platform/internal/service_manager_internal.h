#pragma once
// The shared half of both service managers: the verbs on top, each system's steps below.
// Private to platform/ (and the tests of these steps): nothing else includes it.
#include <string_view>
#include <utility>

#include "common/base/error.h"
#include "common/platform/service_manager.h"

namespace qc::platform::detail {

// What each service manager does its own way; the verbs on top of them and their error texts
// are the same everywhere.
class ServiceBase : public Service {
 public:
  Status Control(std::string_view verb) final;

 protected:
  ServiceBase(ServiceProgram& program, ServiceSettings settings)
      : program_(program), settings_(std::move(settings)) {}
  virtual Status Install() = 0;
  virtual Status Uninstall() = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;

  ServiceProgram& program_;
  const ServiceSettings settings_;
};

}  // namespace qc::platform::detail
