#pragma once
// The TAP adapter commands: OpenVPN's two adapter listings (already reduced to GUIDs, as the
// pipelines print them) and the driver tool's removal and installation.
#include <string>
#include <string_view>

namespace qc::standin {

// A GUID for a link, the same for as long as its name stays: upper-case hex 8-4-4-4-12.
std::string LinkGuid(std::string_view name);

// One GUID per tun/tap device of the machine.
int PrintTapAdapterGuids();
// One GUID per interface that is up, loopback aside.
int PrintActiveAdapterGuids();

// Linux makes tun/tap devices on demand, so there is nothing to remove or install: both
// succeed when the driver is there (/dev/net/tun) and fail otherwise.
int RemoveTapDevices();
int InstallTapDevice();

}  // namespace qc::standin
