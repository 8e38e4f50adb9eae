#include "common/platform/system_info.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <string_view>

#include "common/platform/internal/system_info_internal.h"
#include "common/platform/windows/win_text.h"

namespace qc::platform {

using win::Narrow;
using win::SystemErrorText;

namespace {

// The registry's 64-bit view, so a 32-bit build reads the same MachineGuid as the system.
constexpr REGSAM MachineGuidAccess = KEY_QUERY_VALUE | KEY_WOW64_64KEY;  // 0x101

}  // namespace

Result<std::string> detail::SystemHostName() {
  // The sizing call has no buffer, so it fails but leaves the length including the terminating
  // NUL; the second call reports it without. A host named "pc" gives 3, then 2, and the resize
  // drops the NUL.
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (size == 0 || !::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size))
    return Fail(SystemErrorText(::GetLastError()));
  name.resize(size);
  return Narrow(name);
}

Result<std::string> MachineGuid() {
  HKEY key = nullptr;
  LSTATUS opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, MachineGuidAccess, &key);
  if (opened != ERROR_SUCCESS) return Fail(SystemErrorText(static_cast<DWORD>(opened)));

  DWORD type = 0;
  DWORD bytes = 0;
  LSTATUS sized = ::RegQueryValueExW(key, L"MachineGuid", nullptr, &type, nullptr, &bytes);
  // The spare character keeps the buffer non-empty even for 0 bytes. The text "abc" stored with
  // its NUL is 8 bytes: 5 characters here, 4 after the resize below, 3 once the trailing NUL is
  // removed.
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  LSTATUS read = sized;
  // A failed sizing call skips the read but still reaches RegCloseKey, so the key is closed on
  // both paths.
  if (sized == ERROR_SUCCESS)
    read = ::RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &bytes);
  ::RegCloseKey(key);

  if (read != ERROR_SUCCESS) return Fail(SystemErrorText(static_cast<DWORD>(read)));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail("MachineGuid: unexpected value type");
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return Narrow(value);
}

Result<std::vector<NetworkInterface>> NetworkInterfaces() {
  constexpr ULONG Flags = GAA_FLAG_INCLUDE_PREFIX;
  ULONG size = 15000;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The table may grow between the sizing call and the read; a few tries suffice.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size, 0);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, Flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<NetworkInterface>{};
  if (rc != ERROR_SUCCESS) return Fail(SystemErrorText(rc));

  std::vector<NetworkInterface> interfaces;
  // The adapters form a linked list whose nodes and strings lie inside buffer, so buffer must
  // outlive this loop.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    NetworkInterface ni;
    ni.name = a->FriendlyName ? Narrow(a->FriendlyName) : std::string();
    ni.up = a->OperStatus == IfOperStatusUp;
    ULONG length = a->PhysicalAddressLength < MAX_ADAPTER_ADDRESS_LENGTH ? a->PhysicalAddressLength
                                                                          : MAX_ADAPTER_ADDRESS_LENGTH;
    ni.hardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + length);
    interfaces.push_back(std::move(ni));
  }
  return interfaces;
}

}  // namespace qc::platform
