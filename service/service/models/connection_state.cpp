/*
 * Builds the JSON for state records and notices; SocketEvent then wraps a finished payload under
 * an event name.
 */
#include "service/models/connection_state.h"

namespace qcs::models {

using qc::helpers::Json;

Json ToJson(const ConnectionState& s) {
  Json j = Json::object();
  j["state"] = s.State;
  j["type"] = s.Type;
  // An unset address is written as null, so the key is present either way.
  j["local_ip"] = s.LocalIP ? Json(*s.LocalIP) : Json(nullptr);
  j["public_ip"] = s.PublicIP ? Json(*s.PublicIP) : Json(nullptr);
  j["connection_time"] = s.ConnectionTime;
  return j;
}

Json ToJson(const InfoMessage& m) {
  Json j = Json::object();
  j["code"] = m.Code;
  j["type"] = m.Type;
  j["description"] = m.Description;
  return j;
}

Json SocketEvent(std::string_view event, Json payload) {
  Json j = Json::object();
  j["event"] = event;
  j["payload"] = std::move(payload);
  return j;
}

}  // namespace qcs::models
