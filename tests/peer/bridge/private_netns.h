#pragma once
// Moves the calling process into a fresh network namespace of its own, with only loopback up.
// Sockets opened before the call stay in the old namespace; sockets opened after it live in the
// new one, which is what lets one process copy bytes between the two loopbacks.
#include "common/base/error.h"

namespace qc::peer {

Status EnterPrivateNetworkNamespace();

}  // namespace qc::peer
