#pragma once
// Text helpers of the OS error messages, shared by both implementations.
// Private to platform/ (and the tests of these steps): nothing else includes it.
#include <string>

#include "common/base/error.h"
#include "common/platform/os_error.h"

namespace qc::platform::detail {

// `text` with its first letter in lower case (ASCII only).
std::string LowerFirst(std::string text);

}  // namespace qc::platform::detail
