// The peer of a loopback connection on Windows: the TCP table with owning processes names the
// process that holds the other end (matched on the exact four-tuple), and the process's image
// name and token tell its program and account.
#include "common/platform/peer_process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "common/base/text.h"
#include "common/platform/windows/win_text.h"

namespace qc::platform {

using win::Narrow;
using win::SystemErrorText;
using win::Widen;

namespace {

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

struct Address {
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};  // network byte order; IPv4 in the first four
};

std::optional<Address> ParseAddress(std::string_view text) {
  const std::wstring wide = Widen(text);
  Address a;
  if (text.find(':') == std::string_view::npos) {
    if (::InetPtonW(AF_INET, wide.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  a.family = AF_INET6;
  if (::InetPtonW(AF_INET6, wide.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

// A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; their own rows are in the IPv4 table.
bool IsV4Mapped(const Address& a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.family == AF_INET6 && std::memcmp(a.bytes.data(), kPrefix, sizeof kPrefix) == 0;
}

Address Unmapped(const Address& a) {
  Address v4;
  std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
  return v4;
}

// The table of one address family's connections with their owners. It may grow between the
// size query and the copy, so the copy is tried a few times.
Result<std::vector<unsigned char>> TcpTable(ULONG family) {
  std::vector<unsigned char> table;
  DWORD size = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const DWORD rc = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                           TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == NO_ERROR) return table;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return Fail("GetExtendedTcpTable: " + SystemErrorText(rc));
    table.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));
    size = static_cast<DWORD>(table.size());
  }
  return Fail("GetExtendedTcpTable: " + SystemErrorText(ERROR_INSUFFICIENT_BUFFER));
}

uint16_t RowPort(DWORD port) { return ntohs(static_cast<u_short>(port & 0xffff)); }

// The owner of the row whose own end is `peer` and whose other end is `ours`.
Result<DWORD> OwningPid(const Address& peer, uint16_t peer_port, const Address& ours, uint16_t our_port) {
  auto table = TcpTable(static_cast<ULONG>(peer.family));
  if (!table) return Fail(table.error());
  if (peer.family == AF_INET) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    DWORD peer_address, our_address;
    std::memcpy(&peer_address, peer.bytes.data(), 4);
    std::memcpy(&our_address, ours.bytes.data(), 4);
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      if (row.dwState != MIB_TCP_STATE_LISTEN && row.dwLocalAddr == peer_address &&
          RowPort(row.dwLocalPort) == peer_port && row.dwRemoteAddr == our_address &&
          RowPort(row.dwRemotePort) == our_port) {
        return row.dwOwningPid;
      }
    }
  } else {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
      if (row.dwState != MIB_TCP_STATE_LISTEN && std::memcmp(row.ucLocalAddr, peer.bytes.data(), 16) == 0 &&
          RowPort(row.dwLocalPort) == peer_port && std::memcmp(row.ucRemoteAddr, ours.bytes.data(), 16) == 0 &&
          RowPort(row.dwRemotePort) == our_port) {
        return row.dwOwningPid;
      }
    }
  }
  return Fail("no such connection");
}

Result<std::string> ImagePath(HANDLE process) {
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size))
    return Fail("QueryFullProcessImageName: " + SystemErrorText(::GetLastError()));
  path.resize(size);
  if (path.starts_with(L"\\\\?\\")) path.erase(0, 4);
  return Narrow(path);
}

Result<std::vector<unsigned char>> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  if (size == 0) return Fail("GetTokenInformation: " + SystemErrorText(::GetLastError()));
  std::vector<unsigned char> data(size);
  if (!::GetTokenInformation(token, what, data.data(), size, &size))
    return Fail("GetTokenInformation: " + SystemErrorText(::GetLastError()));
  return data;
}

std::string AccountName(PSID sid) {
  std::array<wchar_t, 256> name{}, domain{};
  DWORD name_size = static_cast<DWORD>(name.size()), domain_size = static_cast<DWORD>(domain.size());
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size, &use)) {
    std::wstring account(domain.data(), domain_size);
    if (!account.empty()) account += L'\\';
    return Narrow(account + std::wstring(name.data(), name_size));
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "unknown account";
  std::string account = Narrow(text);
  ::LocalFree(text);
  return account;
}

// Administrators counts only when the group is in force: a filtered (not elevated) token of
// an administrator carries it for denying only.
bool IsEnabledAdministrator(HANDLE token) {
  auto groups = TokenInformation(token, TokenGroups);
  if (!groups) return false;
  std::array<unsigned char, SECURITY_MAX_SID_SIZE> admins{};
  DWORD size = static_cast<DWORD>(admins.size());
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins.data(), &size)) return false;
  const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups->data());
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& group = list->Groups[i];
    if ((group.Attributes & SE_GROUP_ENABLED) && !(group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) &&
        ::EqualSid(group.Sid, admins.data())) {
      return true;
    }
  }
  return false;
}

Result<PeerProcess> Describe(DWORD pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return Fail(fmt::format("OpenProcess {}: {}", pid, SystemErrorText(::GetLastError())));
  auto image = ImagePath(process.get());
  if (!image) return Fail(image.error());
  PeerProcess peer;
  peer.pid = pid;
  peer.executable = std::move(*image);
  peer.account = "unknown account";
  Handle token;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, token.out())) return peer;  // neither named nor privileged
  if (auto user = TokenInformation(token.get(), TokenUser)) {
    PSID sid = reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid;
    peer.account = AccountName(sid);
    peer.privileged = ::IsWellKnownSid(sid, WinLocalSystemSid) || IsEnabledAdministrator(token.get());
  }
  return peer;
}

}  // namespace

Result<PeerProcess> FindPeerProcess(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto failed = [&](const Error& why) {
    return Fail(fmt::format("find peer of {} <- {}: {}", EndpointText(local), EndpointText(remote), why.text));
  };
  auto ours = ParseAddress(local.address);
  auto peer = ParseAddress(remote.address);
  if (!ours || !peer || ours->family != peer->family) return failed(Error("not an IP address pair"));
  if (IsV4Mapped(*ours) && IsV4Mapped(*peer)) {
    ours = Unmapped(*ours);
    peer = Unmapped(*peer);
  }
  auto pid = OwningPid(*peer, remote.port, *ours, local.port);
  if (!pid) return failed(pid.error());
  auto process = Describe(*pid);
  if (!process) return failed(process.error());
  return process;
}

Result<PeerProcess> FindPeerAccount(const TcpEndpoint& local, const TcpEndpoint& remote) {
  return FindPeerProcess(local, remote);
}

// The TCP table names one owner per connection, the process that made the socket; a handle
// duplicated into another process is not listed anywhere cheap enough to look.
Status FindPeerHolders(PeerProcess& peer, size_t) {
  peer.holders.clear();
  if (peer.pid == 0) return Fail("no process owns the connection");
  Handle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, peer.pid));
  BOOL debugged = FALSE;
  const bool known = process.valid() && ::CheckRemoteDebuggerPresent(process.get(), &debugged);
  peer.holders.push_back(SocketHolder{peer.pid, peer.executable, !known || debugged});
  return {};
}

bool IsAccountOf(std::string_view account, std::string_view name) {
  const size_t cut = account.find_last_of('\\');
  const std::string_view user = cut == std::string_view::npos ? account : account.substr(cut + 1);
  return !name.empty() && text::EqualFold(user, name);
}

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsInsideFolder(std::string_view path, std::string_view folder) {
  while (!folder.empty() && IsSeparator(folder.back())) folder.remove_suffix(1);
  if (folder.empty() || path.size() <= folder.size() + 1 || !IsSeparator(path[folder.size()])) return false;
  for (size_t i = 0; i < folder.size(); ++i) {
    const bool same = IsSeparator(folder[i]) ? IsSeparator(path[i]) : Fold(folder[i]) == Fold(path[i]);
    if (!same) return false;
  }
  // Every step below the folder is a plain name. Win32 drops trailing dots and blanks of a step
  // and reads "name:x" as a stream, so those are refused as well.
  const std::string_view rest = path.substr(folder.size() + 1);
  for (size_t start = 0; start <= rest.size();) {
    size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string_view step = rest.substr(start, end - start);
    if (step.empty() || step.back() == '.' || step.back() == ' ' || step.find(':') != std::string_view::npos)
      return false;
    start = end + 1;
  }
  return true;
}

namespace {

// The system's name for what exists at `path`, links, letter case and short names resolved;
// nullopt when nothing there can be opened.
std::optional<std::string> FinalPath(const std::string& path) {
  Handle handle(::CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return std::nullopt;
  std::wstring final_path(32768, L'\0');
  const DWORD n = ::GetFinalPathNameByHandleW(handle.get(), final_path.data(), static_cast<DWORD>(final_path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= final_path.size()) return std::nullopt;
  final_path.resize(n);
  if (final_path.starts_with(L"\\\\?\\UNC\\")) final_path.replace(0, 8, L"\\\\");
  else if (final_path.starts_with(L"\\\\?\\")) final_path.erase(0, 4);
  return Narrow(final_path);
}

}  // namespace

std::string CanonicalPath(std::string_view native_path) {
  std::string path(native_path);
  while (path.size() > 3 && IsSeparator(path.back())) path.pop_back();
  // The longest leading part that exists is resolved; the missing steps after it stay as given.
  std::string head = path, rest;
  for (int steps = 0; steps < 512 && !head.empty(); ++steps) {
    if (auto resolved = FinalPath(head)) {
      if (!resolved->empty() && IsSeparator(resolved->back()) && !rest.empty()) rest.erase(0, 1);
      path = *resolved + rest;
      break;
    }
    const size_t cut = head.find_last_of("\\/");
    if (cut == std::string::npos) break;
    const size_t keep = cut == 2 && head[1] == ':' ? 3 : cut;  // "C:\" is the drive's root, "C:" is not
    if (keep == 0 || keep >= head.size()) break;
    rest = head.substr(cut) + rest;
    head.resize(keep);
  }
  while (path.size() > 3 && IsSeparator(path.back())) path.pop_back();
  return path;
}

bool IsSamePath(std::string_view a, std::string_view b) { return text::EqualFold(a, b); }

}  // namespace qc::platform
