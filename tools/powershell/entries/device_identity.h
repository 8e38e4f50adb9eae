#pragma once
// The device identity queries: the machine model, the system version and the MAC address.
namespace qc::standin {

// A one-column table as PowerShell prints it: "Model", dashes, the product name (CR LF lines).
int PrintMachineModel();
// The kernel release.
int PrintSystemVersion();
// The MAC address of the first link that is up, not loopback and has an IP address, in the
// Windows form (upper case, hyphens); nothing when there is no such link.
int PrintFirstIPEnabledMac();

}  // namespace qc::standin
