#pragma once
// Checks a request's WebSocket opening handshake (version 13) before the connection is switched.
#include <optional>
#include <string>

#include "common/http/http.h"

namespace qc::http {

struct HandshakeRefusal {
  int status;          // HTTP status of the answer: 400, or 405 for a method other than GET
  std::string reason;  // the error text the handler logs
};

// nullopt when the request is a valid handshake. Any Origin is accepted: origins are
// checked by the middleware chain before a handler runs.
std::optional<HandshakeRefusal> CheckWebSocketHandshake(const Request& request);

}  // namespace qc::http
