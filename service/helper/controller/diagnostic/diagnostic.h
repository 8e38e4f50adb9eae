#pragma once
// POST /log/collect: a diagnostic bundle in the folder the user picked.
#include "common/http/http.h"

namespace qch::controller::diagnostic {

void GetCollectLogs(qc::http::Context& c);

}  // namespace qch::controller::diagnostic
