#pragma once
// Follows a running OpenVPN through its management interface on localhost:7505 and turns its
// real-time state notifications into changes of the connection state.
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

namespace qcs::modules {

// The listener slot: one monitor at a time. The launcher acquires it before it starts a monitor;
// the monitor releases it on every way out.
extern std::binary_semaphore MaxListenGuard;

// Background task started by the launcher after it took the slot and began the management
// session; `password` is what OpenVPN was given for its management port.
void ListenOpenVPNManagementPort(std::string password);

// One ">STATE:" notification split into the fields the monitor uses (absent when the line has
// too few). Lines that are not notifications give nullopt.
struct StateNotification {
  std::string name;
  std::string reason;
  std::optional<std::string> localIP;
  std::optional<std::string> remoteIP;
};
std::optional<StateNotification> ParseStateNotification(std::string_view line);

// Acts on one notification; `reconnectionCount` is the run's counter of RECONNECTING seen.
// Returns true when the monitor must send "status" (after CONNECTED).
bool ApplyStateNotification(const StateNotification& notification, int& reconnectionCount);

}  // namespace qcs::modules
