#pragma once
// Follows a running OpenVPN through its management interface on localhost:7505 and turns its
// real-time state notifications into changes of the connection state.
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "service/modules/openvpn/state_transition.h"

namespace qcs::modules {

// The listener slot: one monitor at a time. The launcher acquires it before it starts a monitor;
// the monitor releases it on every way out.
extern std::binary_semaphore MaxListenGuard;

// Background task started by the launcher after it took the slot and began the management
// session; `password` is what OpenVPN was given for its management port.
void ListenOpenVPNManagementPort(std::string password);

// The notification a management line holds; nullopt for any other line.
std::optional<StateNotification> ParseStateNotification(std::string_view line);

}  // namespace qcs::modules
