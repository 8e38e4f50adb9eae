#pragma once
// Ending OpenVPN, which a session's end, a disconnect and the service's start all do.

namespace qcs::modules {

// Runs "taskkill.exe /F /IM openvpn*" in "lib\win\openvpn" (5 s) and ignores the outcome.
void KillOpenVPNProcess();

}  // namespace qcs::modules
