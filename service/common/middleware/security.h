#pragma once
#include "common/http/http.h"

namespace qc::middleware {

// Adds the browser hardening headers to every answer that passes CORS.
http::Handler Security();

}  // namespace qc::middleware
