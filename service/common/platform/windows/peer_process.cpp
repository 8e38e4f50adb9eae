// The peer of a loopback connection on Windows: the TCP table with owning processes names the
// process that holds the other end (matched on the exact four-tuple), and the process's image
// name and token tell its program and account.
#include "common/platform/peer_process.h"


#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "common/base/text.h"
#include "common/platform/windows/process_identity.h"
#include "common/platform/windows/win_text.h"

namespace qc::platform {

using win::AccountName;
using win::Handle;
using win::ImagePath;
using win::Narrow;
using win::OwnerTcpTable;
using win::RowPort;
using win::SystemErrorText;
using win::TokenInformation;
using win::Widen;

namespace {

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

// The owner of the row whose own end is `peer` and whose other end is `ours`.
Result<DWORD> OwningPid(const Address& peer, uint16_t peer_port, const Address& ours, uint16_t our_port) {
  auto table = OwnerTcpTable(static_cast<ULONG>(peer.family), TCP_TABLE_OWNER_PID_CONNECTIONS);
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

// Whether `sid` is the user of this process's own token.
bool IsOwnUser(PSID sid) {
  Handle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.out())) return false;
  auto user = TokenInformation(token.get(), TokenUser);
  return user && ::EqualSid(reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid, sid);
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
    peer.own_account = IsOwnUser(sid);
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
