#pragma once
// The diagnostic bundle: snapshots of the machine and the application's log folders, packed into
// one ZIP file in a folder the caller picked, written with the caller's own file rights.
#include <string_view>

#include "common/base/error.h"
#include "common/platform/peer_process.h"

namespace qch::modules {

// "X:\..." or "X:/...": a folder on a drive, the only kind a bundle may go to. Relative paths
// would land in the service's working folder, and UNC paths would make the machine account
// connect to another host.
bool IsDrivePath(std::string_view path);

// Takes the snapshots, then writes them and the caller's application folders as one bundle into
// "<picked>\Quelvar_Connect_Diagnostic_Logs". One collection runs at a time: a second one fails
// at once rather than wait. Each collector logs what it left out; only a bundle that could not
// be written fails.
qc::Status CollectBundle(const qc::platform::PeerProcess& caller, std::string_view picked);

// The processor sample the first summary is measured against; taken when the service starts.
void TakeFirstCpuSample();

}  // namespace qch::modules
