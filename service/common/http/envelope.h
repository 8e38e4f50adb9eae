#pragma once
#include <optional>

#include "common/base/json.h"
#include "common/http/http.h"
#include "common/models/response.h"

namespace qc::http {

// Writes the envelope with the given HTTP status; every handler answers through it once.
void ResponseBuilder(Context& c, int statusCode, bool status, models::Message message,
                     std::optional<helpers::Json> data = std::nullopt);

}  // namespace qc::http
