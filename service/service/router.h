#pragma once
#include <optional>
#include <string>

#include "common/http/router.h"

namespace qcs::router {

// The middleware chain and the route table of the connection service. With `caller_folder`
// (canonical native path) only programs inside it and administrators are served; the server
// must then identify its peers.
void Setup(qc::http::Engine& engine, std::optional<std::string> caller_folder = {});

}  // namespace qcs::router
