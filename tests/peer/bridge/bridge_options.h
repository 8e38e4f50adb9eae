#pragma once
// Command line of vpnpeer-bridge.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/base/error.h"

namespace qc::peer {

struct BridgeOptions {
  bool tcp = false;
  uint16_t listen_port = 0;    // 127.0.0.1 in the namespace the bridge was started in
  uint16_t inner_port = 1194;  // 127.0.0.1 in the private namespace
  pid_t owner = 0;             // 0: no owner; otherwise the bridge ends once this process is gone
  std::string server_pidfile;  // the server to stop when the bridge ends (may be empty)
  int max_seconds = 3600;      // hard cap on the bridge's life
};

inline constexpr const char* kBridgeUsage =
    "usage: vpnpeer-bridge --proto udp|tcp --listen-port N [--inner-port N] [--owner PID]\n"
    "                      [--server-pidfile FILE] [--max-seconds N]";

Result<BridgeOptions> ParseBridgeOptions(int argc, char** argv);

}  // namespace qc::peer
