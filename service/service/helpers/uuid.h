#pragma once
#include <string>

#include "common/base/error.h"

namespace qcs::helpers {

// The machine GUID, stable across reboots and reinstalls of the product.
qc::Result<std::string> GetDeviceUUID();

}  // namespace qcs::helpers
