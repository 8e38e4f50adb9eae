/*
 * Packs a status flag, a message and optional data into JSON text and adds it to a Context's
 * answer; the one-call form simply chains the two steps, so both yield the same body.
 */
#include "common/http/envelope.h"

namespace qc::http {

void ResponseBuilder(Context& c, int statusCode, bool status, models::Message message,
                     std::optional<helpers::Json> data) {
  WriteEnvelope(c, statusCode, EnvelopeText(status, std::move(message), std::move(data)));
}

std::string EnvelopeText(bool status, models::Message message, std::optional<helpers::Json> data) {
  return helpers::EncodeJSON(models::ToJson(models::Response{status, std::move(message), std::move(data)}));
}

void WriteEnvelope(Context& c, int statusCode, std::string text) {
  c.Write(statusCode, "application/json; charset=utf-8", std::move(text));
}

}  // namespace qc::http
