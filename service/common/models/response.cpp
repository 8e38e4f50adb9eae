/*
 * Converts the answer structs to JSON field by field, so the lower-case keys that clients read are
 * fixed here and do not follow the member names.
 */
#include "common/models/response.h"

namespace qc::models {

helpers::Json ToJson(const Message& message) {
  helpers::Json j = helpers::Json::object();
  j["code"] = message.Code;
  j["description"] = message.Content;
  return j;
}

helpers::Json ToJson(const Response& response) {
  helpers::Json j = helpers::Json::object();
  j["status"] = response.Status;
  j["message"] = ToJson(response.Message);
  j["results"] = response.Data ? *response.Data : helpers::Json(nullptr);
  return j;
}

}  // namespace qc::models
