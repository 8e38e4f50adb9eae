#pragma once
// Who is behind a socket on Windows: the TCP tables that name owning processes, and what a
// process's handle and token tell of its program and account. Shared by the peer and listener
// lookups.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace qc::platform::win {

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

// One address family's TCP table of `kind` (connections or listeners) with owning processes. It
// may grow between the size query and the copy, so the copy is tried a few times.
Result<std::vector<unsigned char>> OwnerTcpTable(ULONG family, TCP_TABLE_CLASS kind);

// A table row's port in host order.
uint16_t RowPort(DWORD port);

// The full path of the process's program, without a "\\?\" prefix.
Result<std::string> ImagePath(HANDLE process);

Result<std::vector<unsigned char>> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what);

// "DOMAIN\name", else the SID as text, else "unknown account".
std::string AccountName(PSID sid);

}  // namespace qc::platform::win
