#include "service/modules/state/state.h"

#include <chrono>
#include <mutex>

#include "common/helpers/log.h"
#include "service/modules/socket/socket.h"

namespace qcs::modules {

using qc::helpers::logger;

namespace {
std::mutex record_mutex;  // guards the record for whole copies
std::mutex change_mutex;  // orders changes and their events alike
models::ConnectionState ConnectionState;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Encodes an event for the broadcast; nlohmann cannot fail on these records, but the error
// path stays so a future field cannot take the process down.
std::optional<std::string> EncodeEvent(std::string_view event, qc::helpers::Json payload, int errorCode,
                                       std::string_view errorPrefix = "") {
  try {
    return qc::helpers::EncodeJSON(models::SocketEvent(event, std::move(payload)));
  } catch (const std::exception& e) {
    logger().Error(errorCode, std::string(errorPrefix) + e.what());
    return std::nullopt;
  }
}
}  // namespace

models::ConnectionState CurrentState() {
  std::lock_guard lock(record_mutex);
  return ConnectionState;
}

void ChangeLocalIP(std::optional<std::string> newIP) {
  std::lock_guard lock(record_mutex);
  ConnectionState.LocalIP = std::move(newIP);
}

void ChangePublicIP(std::optional<std::string> newIP) {
  std::lock_guard lock(record_mutex);
  ConnectionState.PublicIP = std::move(newIP);
}

void ChangeState(const std::string& newState) {
  std::unique_lock ordered(change_mutex);
  models::ConnectionState snapshot;
  {
    // Test and set in one step, so two changes cannot both see the old value.
    std::lock_guard lock(record_mutex);
    if (ConnectionState.State == newState) return;
    ConnectionState.State = newState;
    if (newState == models::StateConnected) ConnectionState.ConnectionTime = NowMillis();
    if (newState == models::StateDisconnected) ConnectionState.ConnectionTime = 0;
    snapshot = ConnectionState;
  }
  logger().Info(1, "State Changed: " + newState);
  auto text = EncodeEvent(models::EventStateChanged, models::ToJson(snapshot), 64001);
  if (!text) return;
  broadcaster().Send(std::move(*text));
  ordered.unlock();  // the notice need not hold up other changes
  if (newState == models::StateDisconnected) SendInfoMessage({"64002", "success", "Successfully disconnected."});
}

void SendInfoMessage(const models::InfoMessage& message) {
  logger().Info(2, "Info Message Send: " + CurrentState().State + " " + message.Description);
  auto text = EncodeEvent(models::EventSendInfo, models::ToJson(message), 64001);
  if (!text) return;
  broadcaster().Send(std::move(*text));
}

void StateHandler() {
  models::ConnectionState snapshot = CurrentState();
  auto text = EncodeEvent(models::EventStateChanged, models::ToJson(snapshot), 64020,
                          "State Handler Routine | JSON Parse Error ");
  if (text) broadcaster().Send(std::move(*text));
  logger().Info(2, "Last State : " + CurrentState().State);
}

void ResetStateForTesting() {
  std::lock_guard lock(record_mutex);
  ConnectionState = {};
}

}  // namespace qcs::modules
