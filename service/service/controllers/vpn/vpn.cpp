#include "service/controllers/vpn/vpn.h"

#include <mutex>
#include <optional>
#include <string>

#include "common/helpers/binding.h"
#include "common/helpers/log.h"
#include "common/http/envelope.h"
#include "service/models/vpn_connect_request.h"
#include "service/modules/openvpn/profile_check.h"
#include "service/modules/state/state.h"

namespace qcs::controllers::vpn {

using qc::helpers::logger;
using qc::http::ResponseBuilder;

namespace {
const qc::models::Message kInvalid{"60001", "Connection Information is invalid."};

// The desktop UI polls the state, which changes seldom: its answer is made once per state.
class StateAnswer {
 public:
  // Comparison, rebuild and copy happen under one lock, so concurrent requests cannot pair one
  // state with another's text. The caller gets its own copy, which a later rebuild leaves
  // untouched.
  std::string For(const models::ConnectionState& state) {
    std::lock_guard lock(mutex_);
    if (answered_ != state) {
      text_ = qc::http::EnvelopeText(true, {"50003", "State process has been successful."}, models::ToJson(state));
      answered_ = state;
    }
    return text_;
  }

 private:
  std::mutex mutex_;
  // Empty until the first request; an empty optional differs from every state, so that request
  // builds the text.
  std::optional<models::ConnectionState> answered_;  // the state text_ tells
  std::string text_;
};

}  // namespace

void GetState(qc::http::Context& c) {
  // One instance serves all requests, which is why it needs its own lock.
  static StateAnswer answer;
  qc::http::WriteEnvelope(c, 200, answer.For(modules::CurrentState()));
}

void Connect(qc::http::Context& c, modules::SessionRegistry& sessions) {
  models::VpnConnectRequest request;
  auto bound = qc::helpers::BindJSON(c.request().body, request, "models.VpnConnectRequest",
                                     {{"user_name", &models::VpnConnectRequest::UserName},
                                      {"password", &models::VpnConnectRequest::Password},
                                      {"vpn", &models::VpnConnectRequest::Vpn},
                                      {"token", &models::VpnConnectRequest::Token}});
  if (!bound) {
    logger().Error("60001", bound.error().text);
    ResponseBuilder(c, 400, false, kInvalid);
    return;
  }
  // The profile runs with the highest rights: refuse it before anything is written or changed.
  if (auto refusal = modules::CheckProfile(request.Vpn)) {
    logger().Error("60001", "The profile was refused at " + refusal->LogText());
    ResponseBuilder(c, 400, false, kInvalid, refusal->ToJson());
    return;
  }
  logger().Info("60002", "Connecting via OpenVPN");
  if (auto connected = sessions.Connect({request.UserName, request.Password, request.Vpn, request.Token}); !connected) {
    logger().Error("60004", connected.error().text);
    ResponseBuilder(c, 500, false, {"60004", "Connecting to VPN has failed."});
    return;
  }
  logger().Info("60002", "Connecting to VPN.");
  ResponseBuilder(c, 200, true, {"60002", "Connecting to VPN."}, models::ToJson(modules::CurrentState()));
}

void Disconnect(qc::http::Context& c, modules::SessionRegistry& sessions) {
  sessions.Disconnect();
  logger().Info("60008", "Disconnecting from VPN has been successful.");
  ResponseBuilder(c, 200, true, {"60008", "Disconnecting from VPN has been successful."});
}

}  // namespace qcs::controllers::vpn
