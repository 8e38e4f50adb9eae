#pragma once
// The connection state record reported to the desktop UI, and the events that carry it.
#include <cstdint>
#include <optional>
#include <string>

#include "common/base/json.h"

namespace qcs::models {

inline constexpr const char* StateDisconnected = "DISCONNECTED";
inline constexpr const char* StateConnecting = "CONNECTING";
inline constexpr const char* StateConnected = "CONNECTED";
inline constexpr const char* StateReconnecting = "RECONNECTING";

struct ConnectionState {
  std::string State = StateDisconnected;
  std::string Type;
  std::optional<std::string> LocalIP;
  std::optional<std::string> PublicIP;
  int64_t ConnectionTime = 0;

  bool operator==(const ConnectionState&) const = default;
};

struct InfoMessage {
  std::string Code;
  std::string Type;  // "success", "warning" or "error"
  std::string Description;

  bool operator==(const InfoMessage&) const = default;
};

inline constexpr const char* EventStateChanged = "STATE_CHANGED";
inline constexpr const char* EventSendInfo = "SEND_INFO";

qc::helpers::Json ToJson(const ConnectionState& state);
qc::helpers::Json ToJson(const InfoMessage& message);
// {"event":..,"payload":..}
qc::helpers::Json SocketEvent(std::string_view event, qc::helpers::Json payload);

}  // namespace qcs::models
