#pragma once
#include <optional>

#include "helpers/json.h"
#include "http/http.h"
#include "models/response.h"

namespace qc::helpers {

// Writes the envelope with the given HTTP status; every handler answers through it once.
void ResponseBuilder(http::Context& c, int statusCode, bool status, models::Message message,
                     std::optional<Json> data = std::nullopt);

}  // namespace qc::helpers
