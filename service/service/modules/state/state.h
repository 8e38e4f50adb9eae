#pragma once
// The process-wide connection state, a store that records and publishes: changed only through
// these functions, read whole. Ending OpenVPN is the session's business, not the state's.
#include <chrono>
#include <optional>
#include <string>

#include "service/models/connection_state.h"

namespace qcs::modules {

// A copy of the record as it was at one moment.
models::ConnectionState CurrentState();

// The only way to change State: a change to the current value does nothing; otherwise the new
// value is logged and broadcast, and a change into "DISCONNECTED" also sends the "64002" success
// notice.
void ChangeState(const std::string& newState);
// These broadcast nothing: callers set or clear the addresses right before ChangeState.
void ChangeLocalIP(std::optional<std::string> newIP);
void ChangePublicIP(std::optional<std::string> newIP);
void SendInfoMessage(const models::InfoMessage& message);

// How often StateHandler runs.
inline constexpr std::chrono::seconds StateRepeatInterval{10};
// Repeats the current state to every client; the service runs it every StateRepeatInterval on
// its event loop, so it must not block (Send does not).
void StateHandler();

// For tests only: the record back at its start values.
void ResetStateForTesting();

}  // namespace qcs::modules
