#include "modules/socket/socket.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "configs/socket/socket.h"
#include "helpers/json.h"
#include "helpers/log.h"

namespace qcs::modules {

using qc::helpers::logger;

std::string WireMessage(std::string_view text) {
  return qc::helpers::EncodeJSON(qc::helpers::Json(std::string(text))) + "\n";
}

void MessageHandler() {
  for (;;) {
    auto message = std::make_shared<const std::string>(WireMessage(socket::BroadcastChannel.Receive()));
    std::lock_guard lock(socket::Mutex);
    // Every write is started before any is waited for, so the clients get the message side by
    // side and a slow one holds up nobody but itself, all within one limit.
    std::vector<std::pair<std::shared_ptr<qc::http::WebSocket>, qc::http::WebSocketWrite>> writes;
    writes.reserve(socket::Client.size());
    for (const auto& [client, open] : socket::Client) writes.emplace_back(client, client->StartWriteText(message));
    const auto deadline = std::chrono::steady_clock::now() + ClientWriteLimit;
    for (auto& [client, write] : writes) {
      auto written = write.Wait(deadline);
      if (written) continue;
      logger().Error(41001, qc::helpers::Sprint("Websocket write error:", written.error()));
      client->Close();
      socket::Client.erase(client);
    }
  }
}

}  // namespace qcs::modules
