#include "service/modules/openvpn/management_monitor.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <vector>

#include "common/base/text.h"
#include "common/helpers/log.h"
#include "common/platform/native_path.h"
#include "common/platform/net.h"
#include "common/platform/peer_process.h"
#include "service/config/constants/constants.h"
#include "service/helpers/management_session.h"
#include "service/models/connection_state.h"
#include "service/modules/openvpn/management_lines.h"
#include "service/modules/openvpn/network_tuning.h"
#include "service/modules/openvpn/session_files.h"
#include "service/modules/state/state.h"

namespace qcs::modules {

using qc::helpers::logger;
using qc::helpers::Sprint;

std::binary_semaphore MaxListenGuard{1};

namespace {

constexpr std::chrono::seconds kDialBudget{10};
constexpr std::chrono::milliseconds kDialInterval{20};
constexpr std::string_view kPasswordPrompt = "ENTER PASSWORD:";
constexpr std::chrono::seconds kGreetingLimit{5};

// Frees the listener slot however the monitor ends.
struct SlotRelease {
  ~SlotRelease() { MaxListenGuard.release(); }
};

void ClearAddresses() {
  ChangeLocalIP(std::nullopt);
  ChangePublicIP(std::nullopt);
}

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

namespace {

// Carries out one step's effects, in their order.
void Carry(const SessionEffects& effects, const StateNotification& n) {
  if (effects.noticeFirst) SendInfoMessage(*effects.noticeFirst);
  if (effects.clearAddresses) ClearAddresses();
  if (effects.takeAddresses) {
    logger().Info("-----", fmt::format("Local IP: {} - Public IP: {} \n", n.localIP.value_or(""), n.remoteIP.value_or("")));
    ChangeLocalIP(n.localIP);
    ChangePublicIP(n.remoteIP);
  }
  if (effects.newState) ChangeState(*effects.newState);
  if (effects.tunnelUp) TunnelUp();
}

}  // namespace

namespace {

// The line as OpenVPN sent it, its line end included, with nothing in it that could start a
// log line of its own.
std::string LoggedLine(std::string_view line) {
  const size_t body = line.find_last_not_of("\r\n") + 1;  // npos + 1 == 0: nothing but the end
  return qc::text::EscapeControls(line.substr(0, body)) + std::string(line.substr(body));
}

// Dials the management port until it answers, the budget runs out or the session is called off.
// OpenVPN waits on --management-hold for us, so every moment between its listen and our dial is
// the user's wait: the dials come close together, and the log gets one failure and one retry
// note per second of the budget, as many as it would with one dial a second.
qc::Result<std::unique_ptr<qc::platform::TcpConnection>> DialManagementPort() {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kDialBudget;
  long logged = -1;  // the last second of the budget whose failure was logged
  qc::Error last("the session was called off");
  while (!helpers::ManagementSessionCalledOff()) {
    auto dialed = qc::platform::TcpConnection::Connect(constants::ManagementHost, constants::ManagementPort);
    if (dialed) {
      logger().Info("-----", "Successfully connected to OpenVPN Management Port.");
      return std::move(*dialed);
    }
    last = dialed.error();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (const long second = std::chrono::duration_cast<std::chrono::seconds>(now - start).count(); second > logged) {
      logged = second;
      logger().Error(64002, Sprint("openvpn management port connection error", last));
      logger().Info("-----", "OpenVPN Management port still not up. Trying...");
    }
    const auto pause = std::min<std::chrono::steady_clock::duration>(kDialInterval, deadline - now);
    if (helpers::SleepUnlessCalledOff(std::chrono::duration_cast<std::chrono::milliseconds>(pause))) break;
  }
  if (helpers::ManagementSessionCalledOff()) last = qc::Error("the session was called off");
  return qc::Fail(last);
}

// The port is OpenVPN's only if the program listening on it is the OpenVPN that ships beside the
// service: any local program could have taken the port before it.
qc::Status IsOurOpenVPN(const qc::platform::TcpConnection& conn) {
  auto local = conn.LocalEndpoint();
  if (!local) return qc::Fail(local.error());
  auto remote = conn.RemoteEndpoint();
  if (!remote) return qc::Fail(remote.error());
  auto peer = qc::platform::FindPeerProcess(*local, *remote);
  if (!peer) return qc::Fail(peer.error());
  const std::string openvpn = qc::platform::CanonicalPath(qc::platform::NativePath(constants::OpenVPNProgram));
  if (!qc::platform::IsSamePath(peer->executable, openvpn))
    return qc::Fail(fmt::format("the management port is held by {} (pid {}), not by {}",
                                qc::text::EscapeControls(peer->executable), peer->pid, openvpn));
  return {};
}

// Only the OpenVPN we started may speak for the tunnel: it greets with the password prompt at
// once, it is the program that ships beside the service, and only then is it told the password.
qc::Status AwaitOpenVPN(qc::platform::TcpConnection& conn, ManagementLines& lines, const std::string& password) {
  if (auto prompt = lines.ExpectPrompt(kPasswordPrompt, kGreetingLimit); !prompt)
    return qc::Fail("no password prompt on the management port: " + prompt.error().text);
  // Asked only now: until the listener has taken the connection (and so could greet), no
  // process holds its end.
  if (auto ours = IsOurOpenVPN(conn); !ours) return ours;
  return conn.Write(password + "\n");
}

// The lines as they come, acted on until the connection ends.
void FollowNotifications(qc::platform::TcpConnection& conn, ManagementLines& lines) {
  // OpenVPN waits on --management-hold until we listen, so no early state is missed.
  (void)conn.Write("state on\n");
  (void)conn.Write("hold release\n");
  int reconnectionCount = 0;
  for (;;) {
    auto line = lines.Next();
    // Once called off (a kill, a disconnect), what is still buffered speaks for nothing.
    if (helpers::ManagementSessionCalledOff()) {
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
    if (text.starts_with(">HOLD:")) (void)conn.Write("hold release\n");
    auto notification = ParseStateNotification(text);
    if (!notification) continue;
    if (notification->name == "RECONNECTING")
      logger().Info(fmt::format("state bilgisi {} = {}", qc::text::EscapeControls(notification->reason),
                                qc::text::EscapeControls(text)));
    const SessionStep step = NextSessionStep(reconnectionCount, *notification);
    reconnectionCount = step.reconnectionCount;
    Carry(step.effects, *notification);
    if (step.effects.askStatus) (void)conn.Write("status\n");
  }
}

}  // namespace

void ListenOpenVPNManagementPort(std::string password) {
  SlotRelease slot;
  auto conn = DialManagementPort();
  qc::Status followed = conn ? qc::Status() : qc::Status(qc::Fail(conn.error()));
  if (conn) {
    ManagementLines lines(**conn);
    if (!helpers::AttachManagementConnection(**conn)) followed = qc::Fail("the session was called off");
    else followed = AwaitOpenVPN(**conn, lines, password);
    if (followed) FollowNotifications(**conn, lines);
    helpers::DetachManagementConnection();
    (*conn)->Close();
  }
  if (helpers::ManagementSessionsStopped()) {
    // The service stops: the state and the metrics stay as they are, for the next start to see.
    RemoveSessionFiles();
    return;
  }
  // A session called off was ended on purpose (disconnect, stop, kill): no failure to report.
  // Asked before the change below, whose kill calls it off too.
  const bool failed = !followed && !helpers::ManagementSessionCalledOff();
  ClearAddresses();
  ChangeState(models::StateDisconnected);
  TunnelDown();
  RemoveSessionFiles();
  if (failed) {
    SendInfoMessage({"64002", "error", "Failed to Connect OpenVPN and OpenVPN Management Port"});
    logger().Error(64002, Sprint("openvpn management port connection error", followed.error()));
  }
}

}  // namespace qcs::modules
