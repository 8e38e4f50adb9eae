#pragma once
// OpenVPN's management interface on localhost:7505 as the session's channel: dialled until it
// answers, spoken to only once it is known to be our OpenVPN, and called off from any thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "common/platform/net.h"
#include "service/modules/openvpn/management_lines.h"
#include "service/modules/openvpn/session_seams.h"

namespace qcs::modules {

class TcpManagementChannel : public ManagementChannel {
 public:
  // Besides being the OpenVPN program that ships beside the service, the port's listener must
  // pass `mayListen`.
  using ListenerRule = std::function<qc::Status(const qc::platform::PeerProcess&)>;
  explicit TcpManagementChannel(ListenerRule mayListen) : mayListen_(std::move(mayListen)) {}
  ~TcpManagementChannel() override;

  qc::Status Open(const std::string& password) override;
  qc::Result<ManagementLine> Next() override;
  void Write(std::string_view command) override;
  void CallOff() override;

 private:
  qc::Result<std::unique_ptr<qc::platform::TcpConnection>> Dial();
  bool CalledOff();
  // Sleeps up to `limit`; true when called off (at once, however long is left).
  bool SleepUnlessCalledOff(std::chrono::milliseconds limit);
  qc::Status IsOurOpenVPN(const qc::platform::TcpConnection& conn) const;

  const ListenerRule mayListen_;

  std::mutex mutex_;
  std::condition_variable calledOffChanged_;
  bool calledOff_ = false;
  std::unique_ptr<qc::platform::TcpConnection> conn_;  // set once, under mutex_, until destruction
  std::unique_ptr<ManagementLines> lines_;
};

}  // namespace qcs::modules
