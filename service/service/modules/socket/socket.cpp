#include "modules/socket/socket.h"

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
    std::string message = WireMessage(socket::BroadcastChannel.Receive());
    std::lock_guard lock(socket::Mutex);
    for (auto it = socket::Client.begin(); it != socket::Client.end();) {
      auto written = it->first->WriteText(message, ClientWriteLimit);
      if (written) {
        ++it;
        continue;
      }
      logger().Error(41001, qc::helpers::Sprint("Websocket write error:", written.error()));
      it->first->Close();
      it = socket::Client.erase(it);
    }
  }
}

}  // namespace qcs::modules
