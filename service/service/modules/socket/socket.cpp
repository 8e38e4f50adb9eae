#include "service/modules/socket/socket.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "service/configs/socket/socket.h"
#include "common/base/json.h"
#include "common/helpers/log.h"
#include "common/http/write_group.h"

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
    qc::http::WriteGroup writes(message);
    std::vector<std::shared_ptr<qc::http::WebSocket>> clients;
    clients.reserve(socket::Client.size());
    for (const auto& [client, open] : socket::Client) {
      clients.push_back(client);
      writes.Start(client);
    }
    const auto outcomes = writes.Wait(std::chrono::steady_clock::now() + ClientWriteLimit);
    for (size_t i = 0; i < clients.size(); ++i) {
      if (outcomes[i]) continue;
      logger().Error(41001, qc::helpers::Sprint("Websocket write error:", outcomes[i].error()));
      clients[i]->Close();
      socket::Client.erase(clients[i]);
    }
  }
}

}  // namespace qcs::modules
