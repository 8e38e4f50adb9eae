/*
 * Gives tests their operating system helpers through Win32 and Winsock calls. Most failures come
 * back as values: an error text, false, or a Socket that is not Valid(); MakeTemporaryFolder
 * throws instead. GetLastError is read before any clean-up call, which could overwrite the code.
 * New sockets come from NewSocket, which starts Winsock first, or from Accept, and each Socket
 * owns its handle until Reset or Release.
 */
#include "support/os.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <boost/system/error_code.hpp>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/platform/internal/os_error_internal.h"
#include "common/platform/os_error.h"
#include "common/platform/windows/win_text.h"

namespace qc::testing::os {

namespace fs = std::filesystem;
using platform::win::Narrow;

void SetVariable(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }
void UnsetVariable(const char* name) { ::_putenv_s(name, ""); }
void ReloadTimeZone() { ::_tzset(); }

fs::path MakeTemporaryFolder() {
  std::random_device entropy;
  std::mt19937_64 draw(entropy());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path folder = fs::temp_directory_path() / ("quelvar-test-" + std::to_string(draw() % 1'000'000'000));
    // CreateDirectoryW fails on a name that exists, so success proves the folder is new; two test
    // programs that draw the same number cannot end up sharing one.
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    // Only a taken name is worth another draw. Other errors would most likely repeat, so they end
    // the loop at once.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("CreateDirectory in the temporary folder failed");
}

namespace {

std::string SystemText(const char* op, DWORD code) { return std::string(op) + ": " + platform::ErrorText(static_cast<int>(code)); }

}  // namespace

bool IsLink(const fs::path& path) {
  // The attributes are those of the name itself, not of a link's target, so a dangling link is
  // still recognised. INVALID_FILE_ATTRIBUTES has every bit set: without the comparison below, a
  // missing path would pass as a link.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::optional<std::string> MakeFileLink(const fs::path& target, const fs::path& link) {
  // The flag lets an account without the symbolic link privilege make one where Developer Mode is
  // on; elsewhere the call fails and its error text becomes the reason to skip.
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return SystemText("CreateSymbolicLink", ::GetLastError());
  // Wine answers success and makes nothing.
  if (!IsLink(link)) return "CreateSymbolicLink succeeded but made no link";
  return std::nullopt;
}

// A junction: a folder with a mount-point reparse point naming the target.
std::optional<std::string> MakeFolderLink(const fs::path& target, const fs::path& link) {
  // A junction is data attached to an existing empty folder, so the folder comes first and is
  // removed again when a later step fails.
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return SystemText("CreateDirectory", ::GetLastError());
  // Backup semantics are required to open a folder at all; the other flag opens the folder itself
  // instead of following a reparse point.
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    ::RemoveDirectoryW(link.c_str());
    return SystemText("CreateFile", code);
  }
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  const std::wstring print = fs::absolute(target).wstring();
  // REPARSE_DATA_BUFFER's mount-point form: tag, length, reserved, then four offsets and lengths
  // of the two names, which follow each with a terminating null.
  const size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  // Eight bytes of header, eight of offsets and lengths, then the names. The vector starts zeroed,
  // which supplies the reserved field and both terminating nulls.
  std::vector<unsigned char> buffer(8 + 8 + names);
  auto put16 = [&](size_t at, size_t value) {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(buffer.data() + at, &v, 2);
  };
  const uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  // The length field leaves out the eight header bytes before the offsets.
  put16(4, 8 + names);
  put16(8, 0);
  put16(10, substitute.size() * sizeof(wchar_t));
  // Offsets count from the start of the names and include the terminator, lengths leave it out.
  // For the target C:\t the substitute name has 8 characters and the print name 4: lengths 16 and
  // 8, print offset 18, data length 36, buffer 44 bytes.
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, print.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16, substitute.c_str(), substitute.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              print.size() * sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL made = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      nullptr, 0, &returned, nullptr);
  // Kept before CloseHandle; it has meaning only when the call failed.
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!made) {
    ::RemoveDirectoryW(link.c_str());
    return SystemText("FSCTL_SET_REPARSE_POINT", code);
  }
  return std::nullopt;
}

std::string OwnExecutable() {
  // Room for the longest path Windows accepts, so a long one is not cut off. The returned count
  // excludes the null, and a failure returns 0 and so an empty string.
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return Narrow(path);
}

namespace {

// Asks twice: the first call has no buffer and only reports the size needed, the second fills it.
// An empty result means failure. For TokenUser the SID pointer points into these same bytes, so
// the vector must outlive any use of it.
std::vector<unsigned char> OwnTokenInformation(TOKEN_INFORMATION_CLASS what) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<unsigned char> data(size);
  if (size == 0 || !::GetTokenInformation(token, what, data.data(), size, &size)) data.clear();
  ::CloseHandle(token);
  return data;
}

}  // namespace

std::string OwnAccount() {
  auto user = OwnTokenInformation(TokenUser);
  if (user.empty()) return "unknown account";
  std::array<wchar_t, 256> name{}, domain{};
  DWORD name_size = name.size(), domain_size = domain.size();
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, name.data(),
                           &name_size, domain.data(), &domain_size, &use))
    return "unknown account";
  // On success the sizes have changed from buffer capacities to lengths without the null. The
  // result reads DOMAIN\name, or the bare name when there is no domain.
  std::wstring account(domain.data(), domain_size);
  if (!account.empty()) account += L'\\';
  return Narrow(account + std::wstring(name.data(), name_size));
}

bool OwnAccountPrivileged() {
  std::array<unsigned char, SECURITY_MAX_SID_SIZE> admins{};
  DWORD size = admins.size();
  BOOL member = FALSE;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins.data(), &size)) return false;
  // Only an enabled group counts, so an administrator running without elevation is not a member
  // here. The null token means the caller's own.
  if (!::CheckTokenMembership(nullptr, admins.data(), &member)) return false;
  auto user = OwnTokenInformation(TokenUser);
  // The system account is compared by its SID, since account names vary with the system's
  // language.
  const bool system =
      !user.empty() && ::IsWellKnownSid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, WinLocalSystemSid);
  return member || system;
}

uint32_t OwnProcessId() { return ::GetCurrentProcessId(); }

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and Windows' own does not.
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

const ErrorTexts& Texts() {
  // Built on the first call and shared by later ones, so the returned reference stays valid.
  static const ErrorTexts texts{
      .noSuchFile = platform::ErrorText(ERROR_FILE_NOT_FOUND),
      .noSuchPath = platform::ErrorText(ERROR_PATH_NOT_FOUND),
      .fileExists = platform::ErrorText(ERROR_FILE_EXISTS),
      .isAFolder = platform::ErrorText(ERROR_ACCESS_DENIED),
      .notAFolder = platform::ErrorText(ERROR_DIRECTORY),
      .addressInUse = platform::detail::LowerFirst(
          boost::system::error_code(WSAEADDRINUSE, boost::system::system_category()).message()),
  };
  return texts;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check, assigning a socket to itself would close its own handle.
  if (this != &other) {
    Reset();
    handle_ = other.Release();
  }
  return *this;
}

void Socket::Reset() {
  if (handle_ != -1) ::closesocket(static_cast<SOCKET>(handle_));
  // The -1 makes a second Reset, such as the destructor's, do nothing.
  handle_ = -1;
}

// Passes ownership to the caller; the move operations rely on the source being left empty so that
// the handle is closed once.
std::intptr_t Socket::Release() {
  std::intptr_t h = handle_;
  handle_ = -1;
  return h;
}

namespace {

platform::TcpEndpoint EndpointOf(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return {text, ntohs(a.sin_port)};
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

Socket NewSocket() {
  static std::once_flag started;
  // Winsock must be started before the first socket call; call_once does so once even when several
  // threads ask together.
  std::call_once(started, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // INVALID_SOCKET becomes the -1 that Valid() tests for.
  return Socket(s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s));
}

SOCKET Raw(const Socket& s) { return static_cast<SOCKET>(s.Handle()); }

}  // namespace

platform::TcpEndpoint Socket::Local() const {
  sockaddr_in a{};
  int n = sizeof a;
  ::getsockname(Raw(*this), reinterpret_cast<sockaddr*>(&a), &n);
  return EndpointOf(a);
}

platform::TcpEndpoint Socket::Remote() const {
  sockaddr_in a{};
  int n = sizeof a;
  ::getpeername(Raw(*this), reinterpret_cast<sockaddr*>(&a), &n);
  return EndpointOf(a);
}

Socket ListenOnLoopback() {
  Socket s = NewSocket();
  // Port 0 lets the system choose a free port; Local() then tells which.
  const sockaddr_in a = Loopback(0);
  if (s.Valid() && (::bind(Raw(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(Raw(s), 8) != 0))
    s.Reset();
  return s;
}

Socket ConnectToLoopback(uint16_t port) {
  Socket s = NewSocket();
  const sockaddr_in a = Loopback(port);
  if (s.Valid() && ::connect(Raw(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) s.Reset();
  return s;
}

Socket Accept(const Socket& listener) {
  // Blocks until a client connects.
  const SOCKET s = ::accept(Raw(listener), nullptr, nullptr);
  return Socket(s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s));
}

bool SendAll(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the data, so the loop drops what was sent and goes on with
    // the rest.
    const int n = ::send(Raw(socket), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReceiveSome(const Socket& socket, size_t limit) {
  std::string data(limit, '\0');
  const int n = ::recv(Raw(socket), data.data(), static_cast<int>(data.size()), 0);
  // Both a closed stream (0) and an error (negative) leave an empty string.
  data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return data;
}

std::string SecurityText(const fs::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The system allocates the descriptor, and it must be released with LocalFree.
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return SystemText("GetNamedSecurityInfo", rc);
  LPWSTR text = nullptr;
  std::string out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = Narrow(text);
    ::LocalFree(text);
  } else {
    out = SystemText("ConvertSecurityDescriptorToStringSecurityDescriptor", ::GetLastError());
  }
  ::LocalFree(sd);
  return out;
}

bool MakeFolderOpenToAll(const fs::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // A protected list that inherits nothing from the parent: full access for everyone, passed on to
  // files and folders made inside.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr))
    return false;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  // The list is applied as the folder is created, so it never exists with other rights; a name
  // already taken gives false.
  const bool made = ::CreateDirectoryW(path.c_str(), &attributes) != 0;
  ::LocalFree(sd);
  return made;
}

}  // namespace qc::testing::os
