#pragma once
#include "common/http/http.h"

namespace qcs::controllers::device {

// GET /device/info
void GetDeviceInfo(qc::http::Context& c);

}  // namespace qcs::controllers::device
