// Windows: the process token, the scheduler's affinity, GetSystemTimes, GlobalMemoryStatusEx,
// the logical drives and Toolhelp, with the command lines read through ntdll.
#include "common/platform/system_metrics.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <winternl.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

#include "common/platform/os_error.h"
#include "common/platform/windows/win_text.h"

namespace qc::platform {

using win::Narrow;
using win::Widen;

namespace {

// Closes a kernel handle when it goes out of scope.
struct HandleCloser {
  // Both values are checked because the APIs disagree on failure: OpenProcess returns null,
  // CreateToolhelp32Snapshot returns INVALID_HANDLE_VALUE.
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// Takes the error from LastError() at the moment it runs, so call it straight after the failing
// API, before another call can replace the code.
Error SystemError(std::string_view op) { return Error(std::string(op) + ": " + ErrorText(LastError())); }

// One class of the token's information, in a buffer of the size the system asks for.
Result<std::vector<unsigned char>> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  // The sizing call is expected to fail; its result is ignored and a size still at 0 marks a real
  // failure. SIDs in the returned structure point into this same buffer, so the caller must keep
  // the vector while using them.
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return Fail(SystemError("GetTokenInformation"));
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, kind, buffer.data(), size, &size)) return Fail(SystemError("GetTokenInformation"));
  return buffer;
}

Result<std::string> SidText(PSID sid) {
  // The system allocates the text, so it is copied into a string before LocalFree releases it.
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return Fail(SystemError("ConvertSidToStringSid"));
  std::string result = Narrow(text);
  ::LocalFree(text);
  return result;
}

// "DOMAIN\name"; the name alone for an account without a domain.
Result<std::string> AccountName(PSID sid) {
  // The sizing call counts the terminating NULs and the successful second call does not, so the
  // resizes below cut them off. For "PC" and "ann" the sizes go from 3 and 4 to 2 and 3, giving
  // "PC\ann".
  DWORD nameSize = 0, domainSize = 0;
  SID_NAME_USE use;
  ::LookupAccountSidW(nullptr, sid, nullptr, &nameSize, nullptr, &domainSize, &use);
  if (nameSize == 0) return Fail(SystemError("LookupAccountSid"));
  std::wstring name(nameSize, L'\0'), domain(domainSize, L'\0');
  if (!::LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize, &use))
    return Fail(SystemError("LookupAccountSid"));
  name.resize(nameSize);
  domain.resize(domainSize);
  return Narrow(domain.empty() ? name : domain + L'\\' + name);
}

Result<std::string> ProfileFolder(HANDLE token) {
  DWORD size = 0;
  ::GetUserProfileDirectoryW(token, nullptr, &size);
  if (size == 0) return Fail(SystemError("GetUserProfileDirectory"));
  std::wstring folder(size, L'\0');
  if (!::GetUserProfileDirectoryW(token, folder.data(), &size)) return Fail(SystemError("GetUserProfileDirectory"));
  // The check for 0 keeps the unsigned subtraction from wrapping round to a huge length.
  folder.resize(size > 0 ? size - 1 : 0);  // the size counts the terminating NUL
  return Narrow(folder);
}

// Joins the two halves into one count of 100-nanosecond units: high 1 and low 5 give 4294967301.
std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// ProcessCommandLineInformation of NtQueryInformationProcess: a UNICODE_STRING followed by its
// text. Not in the import libraries, so taken from ntdll at run time.
constexpr ULONG ProcessCommandLineInformation = 60;
using NtQueryInformationProcessFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

NtQueryInformationProcessFn NtQueryInformation() {
  // The lookup runs once, on first use, and later calls return the stored pointer, which may be
  // null. GetModuleHandleW adds no reference to ntdll, so there is nothing to release.
  static const auto query = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NtQueryInformationProcessFn>(
                       reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationProcess")))
                 : nullptr;
  }();
  return query;
}

// The process's command line; empty when it cannot be read (ended, protected, another session).
std::string CommandLineOf(DWORD pid) {
  const auto query = NtQueryInformation();
  // Process 0 is the system's idle process, which cannot be opened, so it is answered without
  // trying.
  if (!query || pid == 0) return {};
  OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  ULONG size = 0;
  query(process.get(), ProcessCommandLineInformation, nullptr, 0, &size);  // asks for the size
  // A size below the header means the query gave no usable answer. The buffer size is rounded up
  // to whole ULONG_PTR units: 100 bytes take 13 units of 8, or 104 bytes.
  if (size < sizeof(UNICODE_STRING)) return {};
  // Aligned for the UNICODE_STRING at its start.
  std::vector<ULONG_PTR> buffer((size + sizeof(ULONG_PTR) - 1) / sizeof(ULONG_PTR));
  // A negative NTSTATUS is a failure.
  if (query(process.get(), ProcessCommandLineInformation, buffer.data(), size, &size) < 0) return {};
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  if (!text->Buffer) return {};
  // Length counts bytes, not characters, and the text need not end in a NUL, so the view gets an
  // explicit length. Buffer points into the local vector, so Narrow must copy the text out before
  // returning.
  return Narrow(std::wstring_view(text->Buffer, text->Length / sizeof(wchar_t)));
}

}  // namespace

Result<AccountInfo> CurrentAccount() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return Fail(SystemError("OpenProcessToken"));
  // Owns the token from here on, so the early returns below close it too; raw stays usable as long
  // as token lives.
  OwnedHandle token(raw);

  auto user = TokenInformation(raw, TokenUser);
  if (!user) return Fail(user.error());
  // This SID points into the bytes held by user, as groupSid does into group, so both results must
  // stay alive until the lookups below are done.
  PSID userSid = reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid;
  auto group = TokenInformation(raw, TokenPrimaryGroup);
  if (!group) return Fail(group.error());
  PSID groupSid = reinterpret_cast<const TOKEN_PRIMARY_GROUP*>(group->data())->PrimaryGroup;

  auto username = AccountName(userSid);
  if (!username) return Fail(username.error());
  auto uid = SidText(userSid);
  if (!uid) return Fail(uid.error());
  auto gid = SidText(groupSid);
  if (!gid) return Fail(gid.error());
  auto home = ProfileFolder(raw);
  if (!home) return Fail(home.error());
  return AccountInfo{std::move(*username), std::move(*uid), std::move(*gid), std::move(*home)};
}

int LogicalCpuCount() {
  DWORD_PTR process = 0, system = 0;
  // Counts the processors this process may run on, one per set bit: a mask of 1011 in binary gives
  // 3. The mask can be 0 when the process spans several processor groups; then the system's count
  // is used, and never less than 1.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
    return std::popcount(static_cast<std::uint64_t>(process));
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

Result<CpuTimes> ReadCpuTimes() {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) return Fail(SystemError("GetSystemTimes"));
  // Kernel time includes the idle time.
  CpuTimes times;
  times.total = Ticks(kernel) + Ticks(user);
  // With kernel 80, of which idle 60, and user 20, total is 100 and busy 40. These are running
  // sums since the system started, so a load figure needs the difference of two readings. The
  // comparison keeps the unsigned subtraction from wrapping.
  times.busy = times.total > Ticks(idle) ? times.total - Ticks(idle) : 0;
  return times;
}

Result<PhysicalMemory> ReadPhysicalMemory() {
  MEMORYSTATUSEX status{};
  // The call fails unless the structure's size is filled in first.
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return Fail(SystemError("GlobalMemoryStatusEx"));
  return PhysicalMemory{status.ullTotalPhys, status.ullAvailPhys};
}

Result<std::vector<std::string>> Volumes() {
  const DWORD drives = ::GetLogicalDrives();
  if (drives == 0) return Fail(SystemError("GetLogicalDrives"));
  // An empty drive must fail quietly instead of asking the user to insert a medium.
  DWORD previousMode = 0;
  const bool quiet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previousMode);
  std::vector<std::string> volumes;
  for (int index = 0; index < 26; ++index) {
    // Bit 0 stands for A, bit 1 for B and so on: a mask of 1100 in binary yields C and D.
    if (!(drives & (1u << index))) continue;
    const wchar_t root[] = {static_cast<wchar_t>(L'A' + index), L':', L'\\', L'\0'};
    const UINT type = ::GetDriveTypeW(root);
    if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED && type != DRIVE_REMOTE && type != DRIVE_CDROM) continue;
    if ((type == DRIVE_REMOVABLE || type == DRIVE_CDROM) &&
        !::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0))
      continue;  // no medium
    // Stored without the backslash, as "C:"; ReadVolumeUsage adds it again to form the root path.
    volumes.push_back(std::string{static_cast<char>('A' + index), ':'});
  }
  // The error mode belongs to the thread, which outlives this call, so the old one is put back,
  // but only if it was really replaced.
  if (quiet) ::SetThreadErrorMode(previousMode, nullptr);
  return volumes;
}

Result<VolumeUsage> ReadVolumeUsage(std::string_view mountPoint) {
  const std::string root = std::string(mountPoint) + "\\";
  ULARGE_INTEGER available{}, total{}, free{};
  if (!::GetDiskFreeSpaceExW(Widen(root).c_str(), &available, &total, &free))
    return Fail(PathError("GetDiskFreeSpaceEx", root, LastError()));
  VolumeUsage usage;
  usage.total = total.QuadPart;
  // This is the space available to the calling user, which quotas can make smaller than the
  // volume's free space. With 200 total and 50 available, used is 150 and usedPercent 75; a total
  // of 0 gives 0 percent instead of a division by zero.
  usage.free = available.QuadPart;
  usage.used = usage.total > usage.free ? usage.total - usage.free : 0;
  usage.usedPercent = usage.total ? static_cast<double>(usage.used) / static_cast<double>(usage.total) * 100 : 0;
  return usage;
}

Result<std::vector<ProcessEntry>> RunningProcesses(const PeerProcess& requester) {
  OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return Fail(SystemError("CreateToolhelp32Snapshot"));
  DWORD session = 0;
  const bool known = requester.pid != 0 && ::ProcessIdToSessionId(requester.pid, &session) != 0;
  const auto sameSession = [&](DWORD pid) {
    DWORD other = 0;
    return known && ::ProcessIdToSessionId(pid, &other) && other == session;
  };
  std::vector<ProcessEntry> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    const DWORD pid = entry.th32ProcessID;
    processes.push_back({pid, Narrow(entry.szExeFile), sameSession(pid) ? CommandLineOf(pid) : std::string()});
  }
  if (::GetLastError() != ERROR_NO_MORE_FILES) return Fail(SystemError("Process32Next"));
  std::sort(processes.begin(), processes.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return processes;
}

}  // namespace qc::platform
