#include "common/http/envelope.h"

namespace qc::http {

void ResponseBuilder(Context& c, int statusCode, bool status, models::Message message,
                     std::optional<helpers::Json> data) {
  models::Response response{status, std::move(message), std::move(data)};
  c.Write(statusCode, "application/json; charset=utf-8", helpers::EncodeJSON(models::ToJson(response)));
}

}  // namespace qc::http
