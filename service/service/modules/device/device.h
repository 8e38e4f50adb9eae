#pragma once
// The description of the machine that GET /device/info answers with.
#include <map>
#include <string>

#include "common/base/error.h"

namespace qcs::modules {

// Seven text values: "device_model", "os_type", "os_name", "os_version", "os_architecture",
// "uuid", "mac". Kept in a map ordered by key bytes, the order the answer lists them in.
using DeviceInfo = std::map<std::string, std::string>;

// Fails only when the host name or the model cannot be read; any other missing value is empty.
qc::Result<DeviceInfo> GetDeviceInfo();

}  // namespace qcs::modules
