#pragma once
// The helper service's own settings of the shared command runner and user resolution, stated
// once here; its modules use these.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/helpers/exec.h"
#include "common/helpers/user_resolution.h"

namespace qch::helpers {

const qc::helpers::CommandRunner& Runner();
const qc::helpers::UserResolver& Users();

// Runner().ExecuteCommand(...).
qc::Result<std::string> ExecuteCommand(std::string_view command, std::string_view execPath,
                                       std::chrono::milliseconds timeout,
                                       std::optional<bool> logStatus = std::nullopt);

}  // namespace qch::helpers
