#pragma once
// Process-wide settings a network server needs before it accepts connections.

namespace qc::platform {

// Once per process: a write to a peer that went away must come back as an error, not end the
// process (POSIX sends SIGPIPE), and the soft limit of open descriptors is raised to what the
// administrator allows, since every connection costs one. Later calls do nothing.
void PrepareForManyConnections();

}  // namespace qc::platform
