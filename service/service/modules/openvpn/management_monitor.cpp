#include "service/modules/openvpn/management_monitor.h"

#include <chrono>
#include <fmt/format.h>
#include <thread>
#include <vector>

#include "common/helpers/log.h"
#include "common/platform/net.h"
#include "service/configs/constants/constants.h"
#include "service/models/connection_state.h"
#include "service/modules/openvpn/openvpn.h"
#include "service/modules/state/state.h"

namespace qcs::modules {

using qc::helpers::logger;
using qc::helpers::Sprint;

std::binary_semaphore MaxListenGuard{1};

namespace {

constexpr int kConnectAttempts = 10;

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

bool ApplyStateNotification(const StateNotification& n, int& reconnectionCount) {
  if (n.name == "RECONNECTING") {
    ++reconnectionCount;
    if (n.reason == "tls-error") {
      SendInfoMessage({"64003", "warning", "TlS Error"});
      ClearAddresses();
      ChangeState(models::StateDisconnected);
    } else if (reconnectionCount < 3) {
      ChangeState(models::StateReconnecting);
    } else {
      ClearAddresses();
      ChangeState(models::StateDisconnected);
      reconnectionCount = 0;
    }
  } else if (n.name == "CONNECTED") {
    logger().Info("-----", fmt::format("Local IP: {} - Public IP: {} \n", n.localIP.value_or(""), n.remoteIP.value_or("")));
    ChangeLocalIP(n.localIP);
    ChangePublicIP(n.remoteIP);
    ChangeState(models::StateConnected);
    std::thread(SetInterfaceMetric, true).detach();
    std::thread(FlushDNS).detach();
    return true;
  } else if (n.name == "TCP_CONNECT") {
    ChangeState(models::StateReconnecting);
  } else if (n.name == "GET_CONFIG" || n.name == "AUTH") {
    ChangeState(models::StateConnecting);
  } else if (n.name == "EXITING") {
    ClearAddresses();
    ChangeState(models::StateDisconnected);
  }
  return false;
}

void ListenOpenVPNManagementPort() {
  SlotRelease slot;
  std::unique_ptr<qc::platform::TcpConnection> conn;
  qc::Error last;
  for (int attempt = 0; attempt < kConnectAttempts && !conn; ++attempt) {
    auto dialed = qc::platform::TcpConnection::Connect(constants::ManagementHost, constants::ManagementPort);
    if (dialed) {
      conn = std::move(*dialed);
      logger().Info("-----", "Successfully connected to OpenVPN Management Port.");
      break;
    }
    last = dialed.error();
    logger().Error(64002, Sprint("openvpn management port connection error", last));
    logger().Info("-----", "OpenVPN Management port still not up. Trying...");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!conn) {
    ClearAddresses();
    ChangeState(models::StateDisconnected);
    SendInfoMessage({"64002", "error", "Failed to Connect OpenVPN and OpenVPN Management Port"});
    logger().Error(64002, Sprint("openvpn management port connection error", last));
    return;
  }

  // OpenVPN waits on --management-hold until we listen, so no early state is missed.
  (void)conn->Write("state on\n");
  (void)conn->Write("hold release\n");
  int reconnectionCount = 0;
  for (;;) {
    auto line = conn->ReadLine();
    if (!line) break;
    logger().Info("Output Line" + *line);
    // The hold applies again after every restart of the session (RECONNECTING): release it each time.
    if (line->starts_with(">HOLD:")) (void)conn->Write("hold release\n");
    auto notification = ParseStateNotification(*line);
    if (!notification) continue;
    if (notification->name == "RECONNECTING")
      logger().Info(fmt::format("state bilgisi {} = {}", notification->reason, *line));
    if (ApplyStateNotification(*notification, reconnectionCount)) (void)conn->Write("status\n");
  }
  ClearAddresses();
  ChangeState(models::StateDisconnected);
  conn->Close();
}

}  // namespace qcs::modules
