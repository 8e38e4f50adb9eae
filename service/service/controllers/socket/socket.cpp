#include "service/controllers/socket/socket.h"

#include <optional>

#include "service/configs/socket/socket.h"
#include "common/base/json.h"
#include "common/helpers/log.h"

namespace qcs::controllers::socket {

using qc::helpers::logger;

namespace {
// A client message must be one JSON string (null counts as empty); anything else ends the session.
std::optional<std::string> DecodeString(const std::string& data) {
  nlohmann::json value;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(value, false);
  if (!nlohmann::json::sax_parse(data, &sax, nlohmann::json::input_format_t::json, false)) return std::nullopt;
  if (value.is_null()) return std::string();
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}
}  // namespace

void Connection(qc::http::Context& c) {
  auto upgraded = c.UpgradeWebSocket();
  if (!upgraded) {
    logger().Error("40001", qc::helpers::Sprint("Websocket upgrade has failed.", upgraded.error()));
    return;
  }
  std::shared_ptr<qc::http::WebSocket> ws = *upgraded;
  {
    std::lock_guard lock(qcs::socket::Mutex);
    qcs::socket::Client[ws] = true;
  }
  for (;;) {
    auto message = ws->Read();
    if (!message) break;
    auto text = DecodeString(message->data);
    if (!text) break;
    qcs::socket::BroadcastChannel.Send(std::move(*text));
  }
  {
    std::lock_guard lock(qcs::socket::Mutex);
    qcs::socket::Client.erase(ws);
  }
  ws->Close();
}

}  // namespace qcs::controllers::socket
