#pragma once
#include "common/http/http.h"
#include "service/modules/session/session_registry.h"

namespace qcs::controllers::general {

// GET /
void Welcome(qc::http::Context& c);
// GET /restart: drops a connecting or connected session before the helper service restarts us.
void Restart(qc::http::Context& c, modules::SessionRegistry& sessions);

}  // namespace qcs::controllers::general
