#pragma once
// The one slot for a VPN session: a connect takes it for the session it launches, whose end
// frees it; a disconnect, a restart and a service stop reach the session through it. Made once
// by main() and handed to the routes that need it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "common/base/error.h"
#include "service/modules/openvpn/session_seams.h"
#include "service/modules/session/vpn_session.h"

namespace qcs::modules {

class SessionRegistry {
 public:
  // `seams` makes the machine's side of each new session.
  explicit SessionRegistry(std::function<SessionSeams()> seams);
  // A session still running is called off and waited for a while; it never outlives the slot.
  ~SessionRegistry();
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // A new session in the slot; an error (logged) at once when a session holds it or the service
  // stops, rather than hold a thread waiting.
  qc::Result<std::shared_ptr<VpnSession>> Open();
  // Open, then the session's launch.
  qc::Status Connect(const ConnectRequest& request);
  // Ends the session, if any, and OpenVPN whatever runs: kill, make sure the management port is
  // gone, "DISCONNECTED", lower the metrics if they are raised and flush DNS. Always succeeds.
  void Disconnect();
  // The service stops: the session ends leaving the state and the metrics, and none begins after.
  void Stop();
  // Until no session holds the slot; false when `limit` passed first.
  bool WaitUntilFree(std::chrono::milliseconds limit);

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable freed;
    std::shared_ptr<VpnSession> session;
    bool stopped = false;
  };
  std::shared_ptr<VpnSession> Current();

  std::function<SessionSeams()> seams_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace qcs::modules
