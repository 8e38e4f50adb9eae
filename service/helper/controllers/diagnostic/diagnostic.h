#pragma once
// POST /log/collect: a diagnostic bundle in the folder the user picked.
#include "common/http/http.h"

namespace qch::controllers::diagnostic {

void GetCollectLogs(qc::http::Context& c);

}  // namespace qch::controllers::diagnostic
