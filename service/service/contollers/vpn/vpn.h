#pragma once
#include "http/http.h"

namespace qcs::controllers::vpn {

// GET /vpn/state
void GetState(qc::http::Context& c);

}  // namespace qcs::controllers::vpn
