#pragma once
#include "http/http.h"

namespace qcs::controllers::general {

// GET /
void Welcome(qc::http::Context& c);

}  // namespace qcs::controllers::general
