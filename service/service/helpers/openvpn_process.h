#pragma once
// Ending OpenVPN, which a session's end, a disconnect, the service's start and its stop all do;
// kept below them so that none includes another for it.

namespace qcs::helpers {

// Runs "taskkill.exe /F /IM openvpn*" in "lib\win\openvpn" (5 s) and ignores the outcome.
void KillOpenVPNProcess();

}  // namespace qcs::helpers
