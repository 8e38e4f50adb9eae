#pragma once
#include "common/http/http.h"

namespace qcs::controllers::vpn {

// GET /vpn/state
void GetState(qc::http::Context& c);
// POST /vpn/connect
void Connect(qc::http::Context& c);
// GET /vpn/disconnect
void Disconnect(qc::http::Context& c);

}  // namespace qcs::controllers::vpn
