/*
 * Turns what Windows reports about sockets, processes and tokens into owned buffers and narrow
 * text. The functions share no state; a caller chains them, for instance from a table row's
 * process to its program path or account. Failures come back as a Result carrying the system's
 * error text, except in the account lookup, which falls back to a plainer name.
 */
#include "common/platform/windows/process_identity.h"

#include <sddl.h>

#include <array>

#include "common/platform/windows/win_text.h"

namespace qc::platform::win {

Result<std::vector<unsigned char>> OwnerTcpTable(ULONG family, TCP_TABLE_CLASS kind) {
  std::vector<unsigned char> table;
  DWORD size = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The first pass has no buffer and only learns the size, which leaves four tries at copying.
    const DWORD rc = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family, kind, 0);
    if (rc == NO_ERROR) return table;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return Fail("GetExtendedTcpTable: " + SystemErrorText(rc));
    // Sixteen spare rows absorb connections opened meanwhile, so the returned vector can be longer
    // than the table; take the row count from its header.
    table.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));
    size = static_cast<DWORD>(table.size());
  }
  return Fail("GetExtendedTcpTable: " + SystemErrorText(ERROR_INSUFFICIENT_BUFFER));
}

// The low 16 bits hold the port in network order: 443 (0x01BB) reads as 0xBB01 on a little-endian
// machine.
uint16_t RowPort(DWORD port) { return ntohs(static_cast<u_short>(port & 0xffff)); }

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
  // Structures such as TOKEN_USER point into this same buffer, so keep it alive while using them.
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

}  // namespace qc::platform::win
