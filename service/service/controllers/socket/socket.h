#pragma once
#include "common/http/http.h"

namespace qcs::controllers::socket {

// GET /socket/ws: one WebSocket client for as long as its connection lasts.
void Connection(qc::http::Context& c);

}  // namespace qcs::controllers::socket
