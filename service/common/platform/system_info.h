#pragma once
// What the operating system tells about the machine itself: its host name, its stable machine
// GUID and its network interfaces.
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace qc::platform {

struct NetworkInterface {
  std::string name;
  bool up = false;
  // Empty when the link has none (loopback, tunnels).
  std::vector<uint8_t> hardwareAddr;
};

// The computer's host name.
Result<std::string> HostName();

// The machine GUID in the form 8-4-4-4-12. Windows: the registry's MachineGuid. POSIX: the
// 32 hex digits of /etc/machine-id (or of the file named by QUELVAR_MACHINE_ID_FILE).
Result<std::string> MachineGuid();

// Every interface, in the order the system lists them.
Result<std::vector<NetworkInterface>> NetworkInterfaces();

// Replaces the host-name lookup so tests can reach its failure path; nullptr restores the
// system's own lookup.
using HostNameLookup = Result<std::string> (*)();
void SetHostNameLookupForTesting(HostNameLookup lookup);

}  // namespace qc::platform
