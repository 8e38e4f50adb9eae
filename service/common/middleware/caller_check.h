#pragma once
// Serves only the product's own programs and the machine's administrators. The desktop UI runs
// from the install folder, which only administrators can write; any other program of the
// machine (or a page in a browser) is turned away, whatever headers it sends.
#include <string>
#include <string_view>

#include "common/helpers/user_resolution.h"
#include "common/http/http.h"
#include "common/platform/peer_process.h"

namespace qc::middleware {

// Whether `peer` may be served: it runs as the system or an administrator, or its program lies
// inside `install_folder` (canonical native path, platform::CanonicalPath).
bool IsAllowedCaller(const platform::PeerProcess& peer, std::string_view install_folder);

// Answers 403 "403 forbidden" and logs one Warning entry for a request whose connection's
// process is not allowed or not known (the server must identify its peers:
// ServerOptions::identify_peers); the WebSocket handshake is refused the same way.
http::Handler CallerCheck(std::string install_folder);

// The install folder "<disk>:\Program Files\Quelvar Connect" on the system disk (DefaultDiskName
// when the disk is unknown) as a canonical native path, for CallerCheck.
std::string AllowedCallerFolder(const helpers::UserResolver& users);

}  // namespace qc::middleware
