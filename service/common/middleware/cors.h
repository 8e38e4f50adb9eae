#pragma once
#include "common/http/http.h"

namespace qc::middleware {

// Sets the four CORS headers on every answer; an OPTIONS request gets 204 at once and the
// chain ends there.
http::Handler CORS();

}  // namespace qc::middleware
