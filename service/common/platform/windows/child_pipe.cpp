/*
 * Builds a connected pair of pipe ends out of a named pipe. MakeChildPipe turns the process's user
 * SID into an access list, draws a random name, creates the server end and then opens the client
 * end itself, so both ends are connected when it returns. The caller owns both handles of the
 * pair.
 */
#include "common/platform/windows/child_pipe.h"

#include <bcrypt.h>
#include <sddl.h>

#include <array>
#include <vector>

namespace qc::platform::win {

namespace {

constexpr DWORD PipeBufferSize = 16384;

class LocalMemory {
 public:
  explicit LocalMemory(void* p = nullptr) : p_(p) {}
  ~LocalMemory() {
    if (p_) ::LocalFree(p_);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  void* get() const { return p_; }

 private:
  void* p_;
};

}  // namespace

Result<std::wstring> RandomPipeName() {
  std::array<unsigned char, 16> bytes{};
  // BCryptGenRandom returns its status, 0 for success, and does not report through GetLastError.
  if (::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    return Fail("pipe: no random name to be had");
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring name = L"\\\\.\\pipe\\quelvar-";
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f adds '3' and then 'f'.
    name += kDigits[b >> 4];
    name += kDigits[b & 15];
  }
  return name;
}

// D:P starts a protected access list, A is an allow entry and GA means generic all. For S-1-5-18
// the result is D:P(A;;GA;;;S-1-5-18).
std::wstring OwnerOnlyPipeSddl(std::wstring_view sid) { return L"D:P(A;;GA;;;" + std::wstring(sid) + L")"; }

Result<std::wstring> CurrentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return Fail("OpenProcessToken: " + SystemErrorText(::GetLastError()));
  // A SID varies in length, so the first call passes no buffer and only learns the size needed.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size ? size : 1);
  const bool read = size && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  const DWORD error = ::GetLastError();
  ::CloseHandle(token);
  if (!read) return Fail("GetTokenInformation: " + SystemErrorText(error));
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &text))
    return Fail("ConvertSidToStringSid: " + SystemErrorText(::GetLastError()));
  // The text was allocated by the system and is freed with LocalFree once the return value has
  // copied it.
  LocalMemory owned(text);
  return std::wstring(text);
}

Result<PipePair> MakeChildPipe(bool childWrites) {
  // Worked out on the first call and kept, a failure included; the language makes this
  // initialisation safe between threads.
  static const Result<std::wstring> sddl = [] () -> Result<std::wstring> {
    auto sid = CurrentUserSid();
    if (!sid) return std::unexpected(sid.error());
    return OwnerOnlyPipeSddl(*sid);
  }();
  if (!sddl) return Fail("pipe: " + sddl.error().text);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return Fail("pipe: " + SystemErrorText(::GetLastError()));
  // Has to live until CreateNamedPipeW has read the descriptor through `restricted`.
  LocalMemory owned(descriptor);
  auto name = RandomPipeName();
  if (!name) return std::unexpected(name.error());

  // One instance, and it must be the first: a pipe of that name made by anyone else fails ours.
  SECURITY_ATTRIBUTES restricted{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // Directions are named from the server's side: when the child writes, our end is inbound and the
  // child's is opened with GENERIC_WRITE.
  const DWORD access = (childWrites ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                       FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE ours = ::CreateNamedPipeW(name->c_str(), access, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   PipeBufferSize, PipeBufferSize, 0, &restricted);
  if (ours == INVALID_HANDLE_VALUE) return Fail("pipe: " + SystemErrorText(::GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // No impersonation of us by whoever might serve the name instead.
  HANDLE child = ::CreateFileW(name->c_str(), childWrites ? GENERIC_WRITE : GENERIC_READ, 0, &inherit, OPEN_EXISTING,
                               SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (child == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(ours);
    return Fail("pipe: " + SystemErrorText(error));
  }
  return PipePair{ours, child, *name};
}

}  // namespace qc::platform::win
