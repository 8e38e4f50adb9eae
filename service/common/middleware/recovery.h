#pragma once
#include "common/http/http.h"
#include "common/middleware/request_logger.h"

namespace qc::middleware {

// Catches an exception escaping the rest of the chain: the answer becomes 500 with an empty
// body (unless something was written already) and the details go to the sink (standard error
// without one). A failing handler never takes the service down.
http::Handler Recovery(LineSink sink = {});

}  // namespace qc::middleware
