#pragma once
// Ending OpenVPN, which both the state (on "DISCONNECTED") and the OpenVPN modules do; kept below
// both so that neither includes the other for it.

namespace qcs::helpers {

// Runs "taskkill.exe /F /IM openvpn*" in "lib\win\openvpn" (5 s) and ignores the outcome.
void KillOpenVPNProcess();

}  // namespace qcs::helpers
