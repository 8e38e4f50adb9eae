#include "service/modules/socket/socket.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/base/json.h"
#include "common/helpers/log.h"

namespace qcs::modules {

using qc::helpers::logger;

std::string WireMessage(std::string_view text) {
  return qc::helpers::EncodeJSON(qc::helpers::Json(std::string(text))) + "\n";
}

void Broadcaster::Add(std::shared_ptr<qc::http::WebSocket> client) {
  std::lock_guard lock(Mutex);
  if (std::find(Client.begin(), Client.end(), client) == Client.end()) Client.push_back(std::move(client));
}

bool Broadcaster::Remove(const std::shared_ptr<qc::http::WebSocket>& client) {
  bool removed = false;
  {
    std::lock_guard lock(Mutex);
    if (auto found = std::find(Client.begin(), Client.end(), client); found != Client.end()) {
      *found = std::move(Client.back());  // the order of the clients does not matter
      Client.pop_back();
      removed = true;
    }
  }
  client->Close();
  return removed;
}

void Broadcaster::Send(std::string text) {
  std::lock_guard ordered(SendMutex);
  if (receiver_) return receiver_(text);
  const auto frame = qc::http::WebSocketFrame::Text(WireMessage(text));
  std::vector<std::shared_ptr<qc::http::WebSocket>> clients;
  {
    std::lock_guard lock(Mutex);  // not held while queueing: failing writes take it from I/O threads
    clients = Client;
  }
  // Writes are only queued here; the frames of one client go out in the order they were queued.
  qc::http::WebSocket::StartWriteToAll(
      std::move(clients), frame, ClientWriteLimit,
      [this](const std::shared_ptr<qc::http::WebSocket>& client, const qc::Error& error) {
        // The frames queued behind a failed one fail too: one line per client.
        if (Remove(client)) logger().Error(41001, qc::helpers::Sprint("Websocket write error:", error));
      });
}

void Broadcaster::SetReceiver(Receiver receiver) {
  std::lock_guard ordered(SendMutex);
  receiver_ = std::move(receiver);
}

Broadcaster& broadcaster() {
  static Broadcaster* instance = new Broadcaster();
  return *instance;
}

}  // namespace qcs::modules
