/*
 * Passes on the platform's machine GUID, or its error, unchanged.
 */
#include "service/helpers/uuid.h"

#include "common/platform/system_info.h"

namespace qcs::helpers {

qc::Result<std::string> GetDeviceUUID() { return qc::platform::MachineGuid(); }

}  // namespace qcs::helpers
