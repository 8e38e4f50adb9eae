#include "service/modules/session/vpn_session.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "common/base/text.h"
#include "common/helpers/log.h"
#include "service/models/connection_state.h"
#include "service/modules/openvpn/state_transition.h"
#include "service/modules/state/state.h"

namespace qcs::modules {

using qc::helpers::logger;
using qc::helpers::Sprint;

namespace {

void ClearAddresses() {
  ChangeLocalIP(std::nullopt);
  ChangePublicIP(std::nullopt);
}

// The line as OpenVPN sent it, its line end included, with nothing in it that could start a
// log line of its own.
std::string LoggedLine(std::string_view line) {
  const size_t body = line.find_last_not_of("\r\n") + 1;  // npos + 1 == 0: nothing but the end
  return qc::text::EscapeControls(line.substr(0, body)) + std::string(line.substr(body));
}

}  // namespace

VpnSession::VpnSession(SessionSeams seams, std::function<void()> onEnd)
    : seams_(std::move(seams)), onEnd_(std::move(onEnd)) {}

qc::Status VpnSession::Launch(const ConnectRequest& request) {
  ChangeState(models::StateConnecting);
  auto password = seams_.openvpn->Start(request);
  if (!password) {
    End(Ending::kOver);
    return qc::Fail(password.error());
  }
  if (auto monitor = StartMonitor(std::move(*password)); !monitor) {
    logger().Error(62006, Sprint("openvpn connect cmd start error", monitor.error()));
    End(Ending::kOver);
    return monitor;
  }
  auto output = seams_.openvpn->FirstOutput();
  if (!output) return qc::Fail(output.error());
  ReportFirstOutput(*output);
  return {};
}

// What OpenVPN's first output says about the attempt; a failure there ends the session.
void VpnSession::ReportFirstOutput(const std::string& output) {
  if (output.find("AUTH_FAILED") != std::string::npos) {
    End(Ending::kOver);
    SendInfoMessage({"64004", "error", "AUTH_FAILED"});
  } else if (output.find("VERIFY ERROR") != std::string::npos) {
    const bool certificate = output.find("certificate") != std::string::npos;
    End(Ending::kOver);
    if (certificate) SendInfoMessage({"64005", "error", "CERT_VERIFY_ERROR"});
    else SendInfoMessage({"64006", "error", "VERIFY_ERROR"});
  }
}

qc::Status VpnSession::StartMonitor(std::string password) {
  try {
    std::thread([self = shared_from_this(), password = std::move(password)] { self->Follow(password); }).detach();
  } catch (const std::system_error& e) {
    return qc::Fail(e.what());
  }
  return {};
}

void VpnSession::Follow(const std::string& password) {
  auto opened = seams_.management->Open(password);
  if (!opened) {
    // Called off on purpose (disconnect, stop, the end of the launch): no failure to report.
    End(CalledOff() ? Ending::kOver : Ending::kMonitorFailed, opened.error());
    return;
  }
  FollowNotifications();
  End(Ending::kOver);
}

void VpnSession::FollowNotifications() {
  // OpenVPN waits on --management-hold until we listen, so no early state is missed.
  seams_.management->Write("state on\n");
  seams_.management->Write("hold release\n");
  for (;;) {
    auto line = seams_.management->Next();
    std::lock_guard step(stepMutex_);
    // Once called off, what is still buffered speaks for nothing.
    if (calledOff_) {
      logger().Info("-----", "OpenVPN Management session called off.");
      return;
    }
    if (!line) {
      logger().Info("-----", "OpenVPN Management connection closed: " + line.error().text);
      return;
    }
    if (line->skipped > 0) {
      logger().Error(64002, fmt::format("management line of {} bytes skipped", line->skipped));
      continue;
    }
    const std::string& text = line->text;
    logger().Info("Output Line" + LoggedLine(text));
    // The hold applies again after every restart of the session (RECONNECTING): release it each time.
    if (text.starts_with(">HOLD:")) seams_.management->Write("hold release\n");
    auto n = ParseStateNotification(text);
    if (!n) continue;
    if (n->name == "RECONNECTING")
      logger().Info(fmt::format("state bilgisi {} = {}", qc::text::EscapeControls(n->reason),
                                qc::text::EscapeControls(text)));
    const SessionStep next = NextSessionStep(reconnectionCount_, *n);
    reconnectionCount_ = next.reconnectionCount;
    const SessionEffects& effects = next.effects;
    if (effects.noticeFirst) SendInfoMessage(*effects.noticeFirst);
    if (effects.clearAddresses) ClearAddresses();
    if (effects.takeAddresses) {
      logger().Info("-----", fmt::format("Local IP: {} - Public IP: {} \n", n->localIP.value_or(""),
                                         n->remoteIP.value_or("")));
      ChangeLocalIP(n->localIP);
      ChangePublicIP(n->remoteIP);
    }
    if (effects.newState) ChangeState(*effects.newState);
    if (effects.tunnelUp) {
      raised_ = true;
      seams_.tuning->TunnelUp();
    }
    if (effects.askStatus) seams_.management->Write("status\n");
    if (effects.endSession) return;
  }
}

bool VpnSession::CalledOff() {
  std::lock_guard step(stepMutex_);
  return calledOff_;
}

void VpnSession::CallOff() {
  {
    std::lock_guard step(stepMutex_);  // a step under way finishes first
    calledOff_ = true;
  }
  seams_.management->CallOff();
}

void VpnSession::Stop() { End(Ending::kStopped); }

void VpnSession::End(Ending ending, const qc::Error& failure) {
  {
    std::lock_guard lock(endMutex_);
    if (ending_) return;
    ending_ = true;
  }
  CallOff();  // nothing more is read, written or acted on
  bool raised;
  {
    std::lock_guard step(stepMutex_);
    raised = raised_;
  }
  if (ending == Ending::kStopped) {
    // The state and the metrics stay as they are, for the next start to see.
    seams_.openvpn->RemoveFiles(true);
    seams_.openvpn->Kill();
  } else {
    ClearAddresses();
    ChangeState(models::StateDisconnected);
    seams_.openvpn->Kill();
    if (raised) seams_.tuning->TunnelDown();
    seams_.openvpn->RemoveFiles(false);
    if (ending == Ending::kMonitorFailed) {
      SendInfoMessage({"64002", "error", "Failed to Connect OpenVPN and OpenVPN Management Port"});
      logger().Error(64002, Sprint("openvpn management port connection error", failure));
    }
  }
  // Only now: the kill above must not hit the next session.
  if (onEnd_) onEnd_();
  {
    std::lock_guard lock(endMutex_);
    ended_ = true;
  }
  endChanged_.notify_all();
}

bool VpnSession::WaitForEnd(std::chrono::milliseconds limit) {
  std::unique_lock lock(endMutex_);
  return endChanged_.wait_for(lock, limit, [this] { return ended_; });
}

}  // namespace qcs::modules
