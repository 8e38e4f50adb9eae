#include "service/modules/openvpn/management_channel.h"

#include <algorithm>
#include <fmt/format.h>

#include "common/base/text.h"
#include "common/helpers/log.h"
#include "common/platform/native_path.h"
#include "common/platform/peer_process.h"
#include "service/config/constants/constants.h"

namespace qcs::modules {

using qc::helpers::logger;
using qc::helpers::Sprint;

namespace {

constexpr std::chrono::seconds kDialBudget{10};
constexpr std::chrono::milliseconds kDialInterval{20};
constexpr std::string_view kPasswordPrompt = "ENTER PASSWORD:";
constexpr std::chrono::seconds kGreetingLimit{5};
constexpr const char* kCalledOff = "the session was called off";

}  // namespace

// The port is OpenVPN's only if the program listening on it is the OpenVPN that ships beside the
// service, and the one we started: any local program could have taken the port before it.
qc::Status TcpManagementChannel::IsOurOpenVPN(const qc::platform::TcpConnection& conn) const {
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
  if (!mayListen_) return qc::Fail("no rule says who may hold the management port");
  return mayListen_(*peer);
}

TcpManagementChannel::~TcpManagementChannel() {
  lines_.reset();
  if (conn_) conn_->Close();
}

bool TcpManagementChannel::CalledOff() {
  std::lock_guard lock(mutex_);
  return calledOff_;
}

bool TcpManagementChannel::SleepUnlessCalledOff(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return calledOffChanged_.wait_for(lock, limit, [this] { return calledOff_; });
}

void TcpManagementChannel::CallOff() {
  std::lock_guard lock(mutex_);
  calledOff_ = true;
  if (conn_) conn_->Shutdown();
  calledOffChanged_.notify_all();
}

// Dials the management port until it answers, the budget runs out or the session is called off.
// OpenVPN waits on --management-hold for us, so every moment between its listen and our dial is
// the user's wait: the dials come close together, and the log gets one failure and one retry
// note per second of the budget, as many as it would with one dial a second.
qc::Result<std::unique_ptr<qc::platform::TcpConnection>> TcpManagementChannel::Dial() {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kDialBudget;
  long logged = -1;  // the last second of the budget whose failure was logged
  qc::Error last(kCalledOff);
  while (!CalledOff()) {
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
    if (SleepUnlessCalledOff(std::chrono::duration_cast<std::chrono::milliseconds>(pause))) break;
  }
  if (CalledOff()) last = qc::Error(kCalledOff);
  return qc::Fail(last);
}

// Only the OpenVPN we started may speak for the tunnel: it greets with the password prompt at
// once, it is the program that ships beside the service, and only then is it told the password.
qc::Status TcpManagementChannel::Open(const std::string& password) {
  auto dialed = Dial();
  if (!dialed) return qc::Fail(dialed.error());
  {
    // From here on a call-off shuts the connection down, whatever it waits for.
    std::lock_guard lock(mutex_);
    if (calledOff_) {
      (*dialed)->Close();
      return qc::Fail(kCalledOff);
    }
    conn_ = std::move(*dialed);
  }
  lines_ = std::make_unique<ManagementLines>(*conn_);
  if (auto prompt = lines_->ExpectPrompt(kPasswordPrompt, kGreetingLimit); !prompt)
    return qc::Fail("no password prompt on the management port: " + prompt.error().text);
  // Asked only now: until the listener has taken the connection (and so could greet), no
  // process holds its end.
  if (auto ours = IsOurOpenVPN(*conn_); !ours) return ours;
  return conn_->Write(password + "\n");
}

qc::Result<ManagementLine> TcpManagementChannel::Next() {
  if (!lines_) return qc::Fail("the management channel is not open");
  return lines_->Next();
}

void TcpManagementChannel::Write(std::string_view command) {
  if (conn_) (void)conn_->Write(command);
}

}  // namespace qcs::modules
