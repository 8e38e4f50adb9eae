#pragma once
// Each system's own host name lookup, under the shared HostName() of platform/system_info.cpp.
// Private to platform/ (and the tests of these steps): nothing else includes it.
#include <string>

#include "common/base/error.h"
#include "common/platform/system_info.h"

namespace qc::platform::detail {

// The system's own lookup, one per platform; HostName() calls it unless a test replaced it.
Result<std::string> SystemHostName();

}  // namespace qc::platform::detail
