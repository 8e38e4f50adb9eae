#include "service/modules/session/session_registry.h"

#include "common/helpers/log.h"
#include "service/modules/openvpn/openvpn.h"

namespace qcs::modules {

using qc::helpers::logger;
using qc::helpers::Sprint;

namespace {
// Long enough for a monitor to see its call-off and run its clean-up (a kill of up to 5 s).
constexpr std::chrono::seconds kSessionEndWait{10};
}  // namespace

SessionRegistry::SessionRegistry(std::function<SessionSeams()> seams) : seams_(std::move(seams)) {}

SessionRegistry::~SessionRegistry() {
  if (auto session = Current()) {
    session->CallOff();
    (void)WaitUntilFree(kSessionEndWait);
  }
}

std::shared_ptr<VpnSession> SessionRegistry::Current() {
  std::lock_guard lock(slot_->mutex);
  return slot_->session;
}

qc::Result<std::shared_ptr<VpnSession>> SessionRegistry::Open() {
  std::lock_guard lock(slot_->mutex);
  if (slot_->session || slot_->stopped) {
    const qc::Error busy(slot_->stopped ? "the service is stopping" : "another connection is still in progress");
    logger().Error(62006, Sprint("openvpn connect cmd start error", busy));
    return qc::Fail(busy);
  }
  // The session frees the slot as the last step of its end; no other session can hold it
  // meanwhile. The slot is reached weakly, so a session never keeps a registry's slot alive.
  auto session = std::make_shared<VpnSession>(seams_(), [weak = std::weak_ptr<Slot>(slot_)] {
    if (auto slot = weak.lock()) {
      std::lock_guard freeing(slot->mutex);
      slot->session.reset();
      slot->freed.notify_all();
    }
  });
  slot_->session = session;
  return session;
}

qc::Status SessionRegistry::Connect(const ConnectRequest& request) {
  auto session = Open();
  if (!session) return qc::Fail(session.error());
  return (*session)->Launch(request);
}

void SessionRegistry::Disconnect() {
  auto session = Current();
  // Called off first: whatever answers on the management port after the kill is not the
  // OpenVPN that was followed.
  if (session) session->CallOff();
  EndOpenVPNProcesses();
  if (session && !session->WaitForEnd(kSessionEndWait))
    logger().Warning("-----", "The VPN session has not ended yet; disconnecting anyway");
  SettleDisconnected();
}

void SessionRegistry::Stop() {
  {
    std::lock_guard lock(slot_->mutex);
    slot_->stopped = true;
  }
  if (auto session = Current()) session->Stop();
}

bool SessionRegistry::WaitUntilFree(std::chrono::milliseconds limit) {
  std::unique_lock lock(slot_->mutex);
  return slot_->freed.wait_for(lock, limit, [this] { return !slot_->session; });
}

}  // namespace qcs::modules
