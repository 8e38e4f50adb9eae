#pragma once
// What tests need of the operating system beyond the platform seam: the environment, temporary
// folders, links planted the way another user would, loopback sockets whose ends a test looks
// up, and facts about this process. One implementation per system (posix/, windows/).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/peer_process.h"

namespace qc::testing::os {

// On Windows an empty value removes the variable: the C runtime keeps no empty ones.
void SetVariable(const char* name, const std::string& value);
void UnsetVariable(const char* name);
// Applies a changed TZ variable to the C library's local time.
void ReloadTimeZone();

// A new folder of its own under the system's temporary folder.
std::filesystem::path MakeTemporaryFolder();

// A symbolic link to a file (which need not exist), or a link to a folder (a junction on
// Windows, which any user may make). nullopt when made; otherwise why this system could not
// make it, for the test to skip that case.
std::optional<std::string> MakeFileLink(const std::filesystem::path& target, const std::filesystem::path& link);
std::optional<std::string> MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link);
// The name itself is a link (a symbolic link, or any reparse point on Windows).
bool IsLink(const std::filesystem::path& path);

// The running test program's full native path, its account as the peer lookup names it, and
// whether that account is privileged (root; the system or an enabled Administrators group).
std::string OwnExecutable();
std::string OwnAccount();
bool OwnAccountPrivileged();
uint32_t OwnProcessId();

// The system's wording of the errors the tests expect, as platform::ErrorText gives it: the C
// library's on POSIX, the system's message table on Windows (Wine words them its own way).
struct ErrorTexts {
  std::string noSuchFile;     // the name is missing
  std::string noSuchPath;     // a folder on the way is missing (POSIX: the same)
  std::string fileExists;
  std::string isAFolder;      // a folder used as a file (Windows: access denied)
  std::string notAFolder;     // a file where a folder belongs
  std::string addressInUse;   // binding a port another socket holds, as the HTTP server words it
};
const ErrorTexts& Texts();

// Wine runs the Windows tests on Linux; some Windows facilities are missing or stubs there.
bool UnderWine();

// A plain TCP socket, closed with the object.
class Socket {
 public:
  explicit Socket(std::intptr_t handle = -1) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Reset(); }

  bool Valid() const { return handle_ != -1; }
  std::intptr_t Handle() const { return handle_; }
  void Reset();
  std::intptr_t Release();
  // The two ends, numeric IPv4.
  platform::TcpEndpoint Local() const;
  platform::TcpEndpoint Remote() const;

 private:
  std::intptr_t handle_;
};

// A listener on an ephemeral port of 127.0.0.1; not Valid() when that failed.
Socket ListenOnLoopback();
// Connects to 127.0.0.1:port; not Valid() when that failed.
Socket ConnectToLoopback(uint16_t port);
Socket Accept(const Socket& listener);
// Sends all of `bytes`; false when the connection failed.
bool SendAll(const Socket& socket, std::string_view bytes);
// Whatever arrives next, up to `limit` bytes; empty at the end of the stream or on an error.
std::string ReceiveSome(const Socket& socket, size_t limit = 4096);

#ifndef _WIN32
// Sends descriptor `fd` with one byte in an SCM_RIGHTS message over the local socket `over`:
// parked there, its socket is held by no process until the message is received.
bool SendDescriptor(int over, int fd);
#endif

#ifdef _WIN32
// The owner and access list of a file or folder in the system's text form (SDDL), e.g.
// "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)".
std::string SecurityText(const std::filesystem::path& path);
// A folder whose access list lets everyone do anything.
bool MakeFolderOpenToAll(const std::filesystem::path& path);
#endif

}  // namespace qc::testing::os
