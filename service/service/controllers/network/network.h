#pragma once
#include "common/http/http.h"

namespace qcs::controllers::network {

// GET /network/tap-interface/check
void Check(qc::http::Context& c);
// GET /network/tap-interface/install
void Install(qc::http::Context& c);

}  // namespace qcs::controllers::network
