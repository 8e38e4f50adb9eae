#pragma once
// The machine's state for a diagnostic snapshot: the process's own account, processors, memory,
// volumes and running processes. Linux reads /proc, statvfs and the account database; Windows
// asks the system itself (token, GetSystemTimes, GlobalMemoryStatusEx, GetLogicalDrives and
// GetDiskFreeSpaceEx, Toolhelp and process queries).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/platform/peer_process.h"

namespace qc::platform {

// The account this process runs under.
struct AccountInfo {
  std::string username;  // Windows: "DOMAIN\name"; POSIX: the login name
  std::string uid;       // Windows: the user's SID as text; POSIX: the numeric user id
  std::string gid;       // Windows: the token's primary group SID; POSIX: the numeric group id
  std::string home;      // the account's profile or home folder
};
Result<AccountInfo> CurrentAccount();

// Logical processors this process may run on.
int LogicalCpuCount();

// Processor time of the whole machine since boot, all processors together, in the system's own
// unit; only differences of two readings mean something.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;  // busy plus idle
};
Result<CpuTimes> ReadCpuTimes();

struct PhysicalMemory {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes that could be handed out without swapping
};
Result<PhysicalMemory> ReadPhysicalMemory();

// The drives as mount points ("C:"), in letter order: removable, fixed, network and optical
// drives, those without a medium left out. POSIX: the drive folders under DriveRoot().
Result<std::vector<std::string>> Volumes();

struct VolumeUsage {
  std::uint64_t total = 0;
  std::uint64_t free = 0;  // bytes available to this process
  std::uint64_t used = 0;  // total minus free
  double usedPercent = 0;  // used / total * 100; 0 for an empty volume
};
Result<VolumeUsage> ReadVolumeUsage(std::string_view mountPoint);

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;         // the executable's name; empty when it cannot be read
  std::string commandLine;  // arguments separated by spaces; empty when it cannot be read
};
// Every running process, in ascending id order. A process that ends while it is read is left
// out or kept with empty texts. Command lines are read only for the processes that share the
// requester's session (Windows: the session of its process; POSIX: its account, the uid that
// owns its socket): another user's arguments may carry that user's tokens and passwords. A
// requester whose session cannot be found gets none.
Result<std::vector<ProcessEntry>> RunningProcesses(const PeerProcess& requester);

}  // namespace qc::platform
