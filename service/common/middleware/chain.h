#pragma once
#include <cstdint>

#include "common/http/router.h"

namespace qc::middleware {

// Adds the chain every service uses, in order: RequestLogger, Recovery, CORS, Security,
// LocalOnly(port).
void UseStandardChain(http::Engine& engine, uint16_t port);

}  // namespace qc::middleware
