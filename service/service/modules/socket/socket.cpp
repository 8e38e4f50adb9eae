#include "service/modules/socket/socket.h"

#include <utility>
#include <vector>

#include "common/base/json.h"
#include "common/helpers/log.h"

namespace qcs::modules {

using qc::helpers::logger;

std::string WireMessage(std::string_view text) {
  return qc::helpers::EncodeJSON(qc::helpers::Json(std::string(text))) + "\n";
}

void Rendezvous::Send(std::string text) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !slot_.has_value(); });
  slot_ = std::move(text);
  uint64_t mine = ++put_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return taken_ >= mine; });
}

std::string Rendezvous::Receive(const std::function<void(const std::string&)>& beforeRelease) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return slot_.has_value(); });
  std::string text = std::move(*slot_);
  if (beforeRelease) beforeRelease(text);
  slot_.reset();
  ++taken_;
  changed_.notify_all();
  return text;
}

void Broadcaster::Add(std::shared_ptr<qc::http::WebSocket> client) {
  std::lock_guard lock(Mutex);
  Client.insert(std::move(client));
}

bool Broadcaster::Remove(const std::shared_ptr<qc::http::WebSocket>& client) {
  bool removed;
  {
    std::lock_guard lock(Mutex);
    removed = Client.erase(client) > 0;
  }
  client->Close();
  return removed;
}

void Broadcaster::MessageHandler() {
  for (;;) {
    const auto frame = qc::http::WebSocketFrame::Text(WireMessage(BroadcastChannel.Receive()));
    // Writes are only queued here; each client takes its message at its own pace, so a slow one
    // holds up nobody. The frames of one client go out in the order they were queued.
    std::vector<std::shared_ptr<qc::http::WebSocket>> clients;
    {
      std::lock_guard lock(Mutex);  // not held while queueing: failing writes take it from I/O threads
      clients.assign(Client.begin(), Client.end());
    }
    qc::http::WebSocket::StartWriteToAll(
        std::move(clients), frame, ClientWriteLimit,
        [this](const std::shared_ptr<qc::http::WebSocket>& client, const qc::Error& error) {
          // The frames queued behind a failed one fail too: one line per client.
          if (Remove(client)) logger().Error(41001, qc::helpers::Sprint("Websocket write error:", error));
        });
  }
}

Broadcaster& broadcaster() {
  static Broadcaster* instance = new Broadcaster();
  return *instance;
}

}  // namespace qcs::modules
