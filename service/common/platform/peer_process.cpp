/*
 * Joins address and port into text, bracketing an address with colons so the port stays distinct.
 */
#include "common/platform/peer_process.h"

#include <fmt/format.h>

namespace qc::platform {

std::string EndpointText(const TcpEndpoint& e) {
  if (e.address.find(':') != std::string::npos) return fmt::format("[{}]:{}", e.address, e.port);
  return fmt::format("{}:{}", e.address, e.port);
}

}  // namespace qc::platform
