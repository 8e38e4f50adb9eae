#pragma once
#include "common/http/http.h"

namespace qch::controllers::connectService {

// GET /kill-service
void KillService(qc::http::Context& c);
// GET /unload-service
void UnloadService(qc::http::Context& c);
// GET /load-service
void LoadService(qc::http::Context& c);

}  // namespace qch::controllers::connectService
