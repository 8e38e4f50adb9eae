#pragma once
// Refuses requests that a web page could have made through DNS rebinding or from a foreign
// origin: the Host must name the loopback interface, and a web Origin must be a loopback one.
#include <cstdint>

#include "common/http/http.h"

namespace qc::middleware {

// `port` is the service's own port, the only one a Host header may carry.
http::Handler LocalOnly(uint16_t port);

}  // namespace qc::middleware
