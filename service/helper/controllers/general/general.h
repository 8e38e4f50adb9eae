#pragma once
#include "common/http/http.h"

namespace qch::controllers::general {

// GET /
void Welcome(qc::http::Context& c);
// GET /restart-service: the connection service drops its VPN connection, then is killed and
// started again.
void Restart(qc::http::Context& c);

}  // namespace qch::controllers::general
