#pragma once
// The envelope of every HTTP answer: {"status":..,"message":{"code":..,"description":..},"results":..}
#include <optional>
#include <string>

#include "common/base/json.h"

namespace qc::models {

struct Message {
  std::string Code;
  std::string Content;
};

struct Response {
  bool Status = false;
  models::Message Message;
  std::optional<helpers::Json> Data;  // absent is written as null
};

helpers::Json ToJson(const Message& message);
helpers::Json ToJson(const Response& response);

}  // namespace qc::models
