/*
 * Moves message and data into one envelope, encodes it as JSON and writes it with the caller's
 * status code.
 */
#include "helpers/response.h"

namespace qc::helpers {

void ResponseBuilder(http::Context& c, int statusCode, bool status, models::Message message,
                     std::optional<Json> data) {
  models::Response response{status, std::move(message), std::move(data)};
  c.Write(statusCode, "application/json; charset=utf-8", EncodeJSON(models::ToJson(response)));
}

}  // namespace qc::helpers
