#include "common/platform/service_manager.h"
#include "common/platform/internal/service_manager_internal.h"

#include <fmt/format.h>

namespace qc::platform {

Status detail::ServiceBase::Control(std::string_view verb) {
  Status result;
  if (verb == "install") result = Install();
  else if (verb == "uninstall") result = Uninstall();
  else if (verb == "start") result = Start();
  else if (verb == "stop") result = Stop();
  else if (verb == "restart") {
    result = Stop();
    // A failed stop ends the restart: Start is skipped and the stop's reason is reported under
    // "restart".
    if (result) result = Start();
  } else result = Fail(fmt::format("Unknown action {}", verb));
  if (!result) return Fail(fmt::format("Failed to {} {}: {}", verb, settings_.display_name, result.error().text));
  return {};
}

}  // namespace qc::platform
