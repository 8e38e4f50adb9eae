#pragma once
#include "common/http/http.h"

namespace qcs::controllers::socket {

// GET /socket/ws: one WebSocket client, in the broadcast for as long as its connection lasts.
// Returns once the client is registered; its messages are read without holding a thread.
void Connection(qc::http::Context& c);

}  // namespace qcs::controllers::socket
