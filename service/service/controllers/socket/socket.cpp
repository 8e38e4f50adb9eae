#include "service/controllers/socket/socket.h"

#include <optional>

#include "common/base/json.h"
#include "common/helpers/log.h"
#include "service/modules/socket/socket.h"

namespace qcs::controllers::socket {

using qc::helpers::logger;
using qcs::modules::broadcaster;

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

// Reads the client's next message. The callback holds the client weakly: the broadcaster's set
// owns it, and a client dropped from there ends with its connection.
void ReadNext(const std::shared_ptr<qc::http::WebSocket>& ws) {
  ws->StartRead([weak = std::weak_ptr(ws)](qc::Result<qc::http::WebSocket::Message> message) {
    auto ws = weak.lock();
    if (!ws) return;
    auto text = message ? DecodeString(message->data) : std::nullopt;
    if (!text) {
      broadcaster().Remove(ws);
      return;
    }
    // Queued to every client right here (it waits for nothing but other senders); this client's
    // next message is read only after its text has gone out to the clients' queues.
    broadcaster().Send(std::move(*text));
    ReadNext(ws);
  });
}

}  // namespace

void Connection(qc::http::Context& c) {
  auto upgraded = c.UpgradeWebSocket();
  if (!upgraded) {
    logger().Error("40001", qc::helpers::Sprint("Websocket upgrade has failed.", upgraded.error()));
    return;
  }
  broadcaster().Add(*upgraded);
  ReadNext(*upgraded);
}

}  // namespace qcs::controllers::socket
