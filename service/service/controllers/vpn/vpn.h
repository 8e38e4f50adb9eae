#pragma once
#include "common/http/http.h"
#include "service/modules/session/session_registry.h"

namespace qcs::controllers::vpn {

// GET /vpn/state
void GetState(qc::http::Context& c);
// POST /vpn/connect
void Connect(qc::http::Context& c, modules::SessionRegistry& sessions);
// GET /vpn/disconnect
void Disconnect(qc::http::Context& c, modules::SessionRegistry& sessions);

}  // namespace qcs::controllers::vpn
