#pragma once
// Stopping a process we started, known only by a recorded pid: it is touched only while its
// name (comm) is still the one we started, so a recycled pid is left alone.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace qc::peer {

// Exists and is not a zombie (an orphan may wait a while for init to reap it).
bool IsAlive(pid_t pid);
std::string CommOf(pid_t pid);

// TERM, up to 5 s, then KILL, up to 2 s. True when the process is gone or was never ours.
bool StopIfComm(pid_t pid, std::string_view comm);

// The pid written in a file, or 0 when the file is missing or holds no pid.
pid_t ReadPidFile(const std::string& path);

}  // namespace qc::peer
