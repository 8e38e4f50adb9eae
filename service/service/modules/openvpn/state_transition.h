#pragma once
// What one real-time state notification of OpenVPN does to the session, as data: from the
// run's RECONNECTING count and the notification to the next count and the effects, which the
// session carries out in the order of the fields, each once. No clock, no I/O, no globals.
#include <optional>
#include <string>
#include <string_view>

#include "service/models/connection_state.h"

namespace qcs::modules {

// One ">STATE:" notification split into the fields the monitor uses (absent when the line has
// too few).
struct StateNotification {
  std::string name;
  std::string reason;
  std::optional<std::string> localIP;
  std::optional<std::string> remoteIP;
};

struct SessionEffects {
  std::optional<models::InfoMessage> noticeFirst;  // sent before anything else
  bool clearAddresses = false;  // both addresses absent, before the change
  bool takeAddresses = false;   // the notification's addresses, before the change
  std::optional<std::string> newState;
  bool tunnelUp = false;   // the metric raise, the TAP priority and the DNS flush
  bool askStatus = false;  // "status" to OpenVPN, after the change
  bool endSession = false;  // the session is over: its clean-up follows, nothing more is read

  bool operator==(const SessionEffects&) const = default;
};

struct SessionStep {
  int reconnectionCount = 0;
  SessionEffects effects;
};

SessionStep NextSessionStep(int reconnectionCount, const StateNotification& notification);

// The notification a management line holds; nullopt for any other line.
std::optional<StateNotification> ParseStateNotification(std::string_view line);

}  // namespace qcs::modules
