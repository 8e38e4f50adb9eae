#pragma once
// OpenVPN processes, disconnect and the network tuning that follows the tunnel.

namespace qcs::modules {

// Runs "taskkill.exe /F /IM openvpn*" in "lib\win\openvpn" (5 s) and ignores the outcome.
void KillOpenVPNProcess();

}  // namespace qcs::modules
