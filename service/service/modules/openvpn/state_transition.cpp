#include "service/modules/openvpn/state_transition.h"

namespace qcs::modules {

SessionStep NextSessionStep(int count, const StateNotification& n) {
  SessionEffects effects;
  if (n.name == "RECONNECTING") {
    ++count;
    if (n.reason == "tls-error") {
      effects.noticeFirst = models::InfoMessage{"64003", "warning", "TlS Error"};
      effects.clearAddresses = true;
      effects.newState = models::StateDisconnected;
    } else if (count < 3) {
      effects.newState = models::StateReconnecting;
    } else {
      // The third in one run ends the session, whether the tunnel came up in between or not.
      effects.clearAddresses = true;
      effects.newState = models::StateDisconnected;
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
  }
  return {count, effects};
}

}  // namespace qcs::modules
