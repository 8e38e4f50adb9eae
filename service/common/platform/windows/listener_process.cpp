// The listener of a port on Windows: the TCP table of listeners with their owning processes
// gives every listening socket a connection to the address could reach (the address itself or
// the wildcard, in either family's table), and each owner's image and token tell its program and
// account.
#include "common/platform/listener_process.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/platform/windows/process_identity.h"
#include "common/platform/windows/win_text.h"

namespace qc::platform {

using win::AccountName;
using win::Handle;
using win::ImagePath;
using win::OwnerTcpTable;
using win::RowPort;
using win::SystemErrorText;
using win::TokenInformation;
using win::Widen;

namespace {

// The owners of the listeners on `port` whose address is one of `addresses` (network byte
// order, 4 or 16 bytes each).
Result<std::vector<DWORD>> Owners(ULONG family, uint16_t port, const std::vector<std::vector<unsigned char>>& addresses) {
  auto table = OwnerTcpTable(family, TCP_TABLE_OWNER_PID_LISTENER);
  if (!table) return Fail(table.error());
  auto listed = [&](const void* address) {
    return std::any_of(addresses.begin(), addresses.end(), [&](const std::vector<unsigned char>& a) {
      return std::memcmp(address, a.data(), a.size()) == 0;
    });
  };
  std::vector<DWORD> owners;
  if (family == AF_INET) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      if (RowPort(row.dwLocalPort) == port && listed(&row.dwLocalAddr)) owners.push_back(row.dwOwningPid);
    }
  } else {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
      if (RowPort(row.dwLocalPort) == port && listed(row.ucLocalAddr)) owners.push_back(row.dwOwningPid);
    }
  }
  return owners;
}

// What can be read of process `pid`; a process that cannot be opened is named by its pid alone
// and counts as no system process.
ListenerProcess Describe(DWORD pid) {
  ListenerProcess process;
  process.pid = pid;
  process.account = "unknown account";
  Handle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!handle.valid()) {
    process.executable = "unknown program: " + SystemErrorText(::GetLastError());
    return process;
  }
  auto image = ImagePath(handle.get());
  process.executable = image ? *image : "unknown program: " + image.error().text;
  Handle token;
  if (!::OpenProcessToken(handle.get(), TOKEN_QUERY, token.out())) return process;
  if (auto user = TokenInformation(token.get(), TokenUser)) {
    PSID sid = reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid;
    process.account = AccountName(sid);
    process.system_account = ::IsWellKnownSid(sid, WinLocalSystemSid) != FALSE;
  }
  return process;
}

}  // namespace

Result<std::vector<ListenerProcess>> FindListeners(const TcpEndpoint& endpoint) {
  auto failed = [&](std::string_view why) {
    return Fail(fmt::format("find listener of {}: {}", EndpointText(endpoint), why));
  };
  const std::wstring text = Widen(endpoint.address);
  std::vector<DWORD> owners;
  if (endpoint.address.find(':') == std::string::npos) {
    std::vector<unsigned char> v4(4), v4_any(4, 0);
    if (::InetPtonW(AF_INET, text.c_str(), v4.data()) != 1) return failed("not an IP address");
    auto in_v4 = Owners(AF_INET, endpoint.port, {v4, v4_any});
    if (!in_v4) return failed(in_v4.error().text);
    // A dual-stack listener on the IPv6 wildcard (or on the mapped address) takes IPv4 as well.
    std::vector<unsigned char> mapped(16, 0), v6_any(16, 0);
    mapped[10] = mapped[11] = 0xff;
    std::memcpy(mapped.data() + 12, v4.data(), 4);
    auto in_v6 = Owners(AF_INET6, endpoint.port, {mapped, v6_any});
    if (!in_v6) return failed(in_v6.error().text);
    owners = std::move(*in_v4);
    owners.insert(owners.end(), in_v6->begin(), in_v6->end());
  } else {
    std::vector<unsigned char> v6(16), v6_any(16, 0);
    if (::InetPtonW(AF_INET6, text.c_str(), v6.data()) != 1) return failed("not an IP address");
    auto in_v6 = Owners(AF_INET6, endpoint.port, {v6, v6_any});
    if (!in_v6) return failed(in_v6.error().text);
    owners = std::move(*in_v6);
  }
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  std::vector<ListenerProcess> listeners;
  for (DWORD pid : owners) listeners.push_back(Describe(pid));
  return listeners;
}

}  // namespace qc::platform
