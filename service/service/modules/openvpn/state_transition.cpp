#include "service/modules/openvpn/state_transition.h"

#include <vector>

namespace qcs::modules {

namespace {

std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

}  // namespace

std::optional<StateNotification> ParseStateNotification(std::string_view line) {
  // OpenVPN ends every line with CR LF; the fields themselves never hold either.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto fields = SplitCommas(line);
  if (fields.size() < 2 || !fields[0].starts_with(">STATE:")) return std::nullopt;
  StateNotification n;
  n.name = fields[1];
  if (fields.size() > 2) n.reason = fields[2];
  if (fields.size() > 3) n.localIP = std::string(fields[3]);
  if (fields.size() > 4) n.remoteIP = std::string(fields[4]);
  return n;
}

SessionStep NextSessionStep(int count, const StateNotification& n) {
  SessionEffects effects;
  if (n.name == "RECONNECTING") {
    ++count;
    if (n.reason == "tls-error") {
      effects.noticeFirst = models::InfoMessage{"64003", "warning", "TlS Error"};
      effects.clearAddresses = true;
      effects.newState = models::StateDisconnected;
      effects.endSession = true;
    } else if (count < 3) {
      effects.newState = models::StateReconnecting;
    } else {
      // The third in one run ends the session, whether the tunnel came up in between or not.
      effects.clearAddresses = true;
      effects.newState = models::StateDisconnected;
      effects.endSession = true;
      count = 0;
    }
  } else if (n.name == "CONNECTED") {
    effects.takeAddresses = true;
    effects.newState = models::StateConnected;
    effects.tunnelUp = true;
    effects.askStatus = true;
  } else if (n.name == "TCP_CONNECT") {
    effects.newState = models::StateReconnecting;
  } else if (n.name == "GET_CONFIG" || n.name == "AUTH") {
    effects.newState = models::StateConnecting;
  } else if (n.name == "EXITING") {
    effects.clearAddresses = true;
    effects.newState = models::StateDisconnected;
    effects.endSession = true;
  }
  return {count, effects};
}

}  // namespace qcs::modules
