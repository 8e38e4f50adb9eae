#pragma once
// One VPN session, from the connect that launches OpenVPN to its end: the launch, the monitor
// that follows OpenVPN's management interface, its cancellation, and one clean-up that runs once
// whatever ends the session (OpenVPN's end, a disconnect, a failed launch, a service stop).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/error.h"
#include "service/modules/openvpn/session_seams.h"

namespace qcs::modules {

class VpnSession : public std::enable_shared_from_this<VpnSession> {
 public:
  // `onEnd` runs once, as the very last step of the clean-up (the registry frees its slot).
  VpnSession(SessionSeams seams, std::function<void()> onEnd);
  VpnSession(const VpnSession&) = delete;
  VpnSession& operator=(const VpnSession&) = delete;

  // Announces CONNECTING, starts OpenVPN and the monitor, then reports what OpenVPN's first
  // output says. An error when the launch failed; the session has ended then.
  qc::Status Launch(const ConnectRequest& request);
  // Follows OpenVPN, who was given `password`, on a thread of its own until the session ends.
  qc::Status StartMonitor(std::string password);
  // A disconnect: the monitor stops at once, acts on nothing more, and ends the session.
  void CallOff();
  // The service stops: the session ends now and leaves the state and the metrics as they are.
  void Stop();
  // Until the clean-up has run; false when `limit` passed first.
  bool WaitForEnd(std::chrono::milliseconds limit);

 private:
  enum class Ending {
    kOver,           // OpenVPN ended, the session was called off or its launch failed
    kMonitorFailed,  // the management port could not be followed: the user is told so
    kStopped,        // a service stop
  };

  void Follow(const std::string& password);
  // The monitor's loop over the lines; returns once the session is over.
  void FollowNotifications();
  void ReportFirstOutput(const std::string& output);
  bool CalledOff();
  // The clean-up; every call after the first does nothing.
  void End(Ending ending, const qc::Error& failure = {});

  SessionSeams seams_;
  std::function<void()> onEnd_;
  int reconnectionCount_ = 0;  // the monitor's own
  bool raised_ = false;        // this session asked for the tunnel's tuning

  std::mutex stepMutex_;  // a step's effects and a call-off exclude each other
  bool calledOff_ = false;

  std::mutex endMutex_;
  std::condition_variable endChanged_;
  bool ending_ = false;
  bool ended_ = false;
};

}  // namespace qcs::modules
