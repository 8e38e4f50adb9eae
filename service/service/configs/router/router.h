#pragma once
#include "common/http/router.h"

namespace qcs::router {

// The middleware chain and the route table of the connection service.
void Setup(qc::http::Engine& engine);

}  // namespace qcs::router
