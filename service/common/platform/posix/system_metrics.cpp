// Linux: the account database, the scheduler's affinity, /proc and statvfs. The drives are the
// folders under the drive root, as NativePath maps them.
#include "common/platform/system_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "common/platform/native_path.h"
#include "common/platform/os_error.h"

namespace qc::platform {

namespace {

// The whole file, or nullopt when it cannot be opened.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "pid" of a /proc entry, or nullopt for anything that is not all digits.
std::optional<std::uint32_t> ProcessId(std::string_view name) {
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

using Folder = std::unique_ptr<DIR, int (*)(DIR*)>;

// The next entry of the folder; nullptr at its end or, with errno set, on a read error.
const dirent* NextEntry(DIR* dir) {
  errno = 0;
  return ::readdir(dir);
}

}  // namespace

Result<AccountInfo> CurrentAccount() {
  const uid_t uid = ::geteuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // The buffer must hold the longest line of the database; grow it until it does.
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (rc != 0) return Fail(fmt::format("user: lookup userid {}: {}", uid, ErrorText(rc)));
  if (!found) return Fail(fmt::format("user: unknown userid {}", uid));
  return AccountInfo{entry.pw_name, std::to_string(entry.pw_uid), std::to_string(entry.pw_gid), entry.pw_dir};
}

int LogicalCpuCount() {
  // The set grows until it can hold every processor the kernel knows of.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (err != EINVAL) break;  // EINVAL: the set is smaller than the kernel's
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

Result<CpuTimes> ReadCpuTimes() {
  std::ifstream in("/proc/stat");
  if (!in) return Fail(PathError("open", "/proc/stat", errno));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu ")) continue;
    // user nice system idle iowait irq softirq steal; guest time is already inside user.
    std::istringstream fields(line.substr(4));
    std::uint64_t value[8] = {};
    int read = 0;
    while (read < 8 && fields >> value[read]) ++read;
    if (read < 4) break;
    CpuTimes times;
    for (std::uint64_t v : value) times.total += v;
    const std::uint64_t idle = value[3] + value[4];
    times.busy = times.total - idle;
    return times;
  }
  return Fail("/proc/stat: no aggregate cpu line");
}

Result<PhysicalMemory> ReadPhysicalMemory() {
  std::ifstream in("/proc/meminfo");
  if (!in) return Fail(PathError("open", "/proc/meminfo", errno));
  std::optional<std::uint64_t> total, available;
  for (std::string line; std::getline(in, line) && !(total && available);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    if (!(fields >> key >> kib)) continue;
    if (key == "MemTotal:") total = kib * 1024;
    else if (key == "MemAvailable:") available = kib * 1024;
  }
  if (!total || !available) return Fail("/proc/meminfo: no MemTotal or MemAvailable");
  return PhysicalMemory{*total, *available};
}

Result<std::vector<std::string>> Volumes() {
  const std::string root = DriveRoot();
  Folder dir(::opendir(root.c_str()), ::closedir);
  if (!dir) return Fail(PathError("open", root, errno));
  std::vector<std::string> volumes;
  while (const dirent* entry = NextEntry(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() != 1 || !std::isalpha(static_cast<unsigned char>(name[0]))) continue;
    struct stat st{};
    // A link is no drive of ours: it leads out of the drive root.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    volumes.push_back(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])))) + ":");
  }
  if (errno != 0) return Fail(PathError("readdir", root, errno));
  std::sort(volumes.begin(), volumes.end());
  volumes.erase(std::unique(volumes.begin(), volumes.end()), volumes.end());  // "c" and "C" alike
  return volumes;
}

Result<VolumeUsage> ReadVolumeUsage(std::string_view mountPoint) {
  const std::string root = std::string(mountPoint) + "\\";
  struct statvfs fs{};
  if (::statvfs(NativePath(root).c_str(), &fs) != 0) return Fail(PathError("statvfs", root, errno));
  VolumeUsage usage;
  usage.total = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
  usage.free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  usage.used = usage.total > usage.free ? usage.total - usage.free : 0;
  usage.usedPercent = usage.total ? static_cast<double>(usage.used) / static_cast<double>(usage.total) * 100 : 0;
  return usage;
}

Result<std::vector<ProcessEntry>> RunningProcesses(const PeerProcess& requester) {
  Folder proc(::opendir("/proc"), ::closedir);
  if (!proc) return Fail(PathError("open", "/proc", errno));
  // A process's folder belongs to its effective uid.
  const auto owner = [](const std::string& folder) -> std::optional<uid_t> {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
  };
  const std::optional<uid_t> account = requester.uid;
  std::vector<ProcessEntry> processes;
  while (const dirent* entry = NextEntry(proc.get())) {
    const auto pid = ProcessId(entry->d_name);
    if (!pid) continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    const bool ours = account && owner(folder) == account;
    ProcessEntry process{*pid, ReadWhole(folder + "/comm").value_or(""),
                         ours ? ReadWhole(folder + "/cmdline").value_or("") : std::string()};
    if (process.name.ends_with('\n')) process.name.pop_back();
    // The arguments each end with a NUL; a process that rewrote its arguments may leave several.
    while (process.commandLine.ends_with('\0')) process.commandLine.pop_back();
    std::replace(process.commandLine.begin(), process.commandLine.end(), '\0', ' ');
    processes.push_back(std::move(process));
  }
  if (errno != 0) return Fail(PathError("readdir", "/proc", errno));
  std::sort(processes.begin(), processes.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return processes;
}

}  // namespace qc::platform
