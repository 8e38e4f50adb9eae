#pragma once
// The TAP adapter (check and fresh installation) and the machine's MAC address.
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qcs::modules {

// Removes every "tap0901" device, then installs one from OemVista.inf. True when both succeeded.
qc::Result<bool> InstallTapInterface();

// True when there is at least one TAP-Windows6 adapter and every one of them is among the
// active adapters. An error only when one of the two listings failed.
qc::Result<bool> CheckTapInterface();

// The MAC address of the first IP-enabled adapter, else of the first interface that is up;
// empty text when there is none. Never fails.
std::string GetMacAddress();

// Trimmed, without line feeds, "-" written as ":", at most 17 bytes; letter case kept.
std::string cleanMac(std::string_view mac);

// The first interface that is up and has a hardware address, as lower-case "xx:xx:..".
std::string getMacAddr();

}  // namespace qcs::modules
