#pragma once
#include <optional>
#include <string>

#include "common/base/json.h"
#include "common/http/http.h"
#include "common/models/response.h"

namespace qc::http {

// Writes the envelope with the given HTTP status; every handler answers through it once.
void ResponseBuilder(Context& c, int statusCode, bool status, models::Message message,
                     std::optional<helpers::Json> data = std::nullopt);

// The same envelope in two steps, for an answer made once and written many times.
std::string EnvelopeText(bool status, models::Message message, std::optional<helpers::Json> data = std::nullopt);
void WriteEnvelope(Context& c, int statusCode, std::string text);

}  // namespace qc::http
