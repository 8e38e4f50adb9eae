#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/http/router.h"

namespace qc::middleware {

// Adds the chain every service uses, in order: RequestLogger, Recovery, CORS, Security,
// BrowserPageGuard, CallerCheck(install folder) when one is given, LocalOnly(port). The caller check needs a server
// that identifies its peers (ServerOptions::identify_peers).
void UseStandardChain(http::Engine& engine, uint16_t port, std::optional<std::string> caller_folder = {});

}  // namespace qc::middleware
