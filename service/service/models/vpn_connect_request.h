#pragma once
// The body of POST /vpn/connect.
#include <string>

namespace qcs::models {

struct VpnConnectRequest {
  std::string UserName;
  std::string Password;
  std::string Vpn;    // the whole OpenVPN profile
  std::string Token;  // OpenVPN's standard input
};

}  // namespace qcs::models
