#pragma once
#include <optional>
#include <string>

#include "common/http/router.h"
#include "service/modules/session/session_registry.h"

namespace qcs::router {

// The middleware chain and the route table of the connection service. With `caller_folder`
// (canonical native path) only programs inside it and administrators are served; the server
// must then identify its peers. The routes that connect and disconnect reach the VPN session
// through `sessions`, which must outlive the engine.
void Setup(qc::http::Engine& engine, modules::SessionRegistry& sessions, std::optional<std::string> caller_folder = {});

}  // namespace qcs::router
